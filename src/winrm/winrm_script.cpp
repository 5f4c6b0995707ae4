#include <string>

#include "app/utf8.h"
#include "winrm/winrm.h"
#include "winrm/winrm_wire.h"

namespace tamvik::checks {

using json::Value;

namespace {

constexpr std::string_view kServiceHead = "try { if ((Get-Service -Name '";
constexpr std::string_view kServiceTail =
    "' -ErrorAction Stop).Status -eq 'Running') { exit 0 } else { exit 1 } } catch { exit 1 }";
constexpr std::string_view kDiskHead = "try { $d = Get-WmiObject Win32_LogicalDisk -Filter \"DeviceID='";
constexpr std::string_view kDiskMiddle = "'\" -ErrorAction Stop; if ((($d.FreeSpace / $d.Size) * 100) -ge ";
constexpr std::string_view kDiskTail = ") { exit 0 } else { exit 1 } } catch { exit 1 }";

bool is_text(const Value* v) {
    return v && v->is_string();
}

bool is_drive(const std::string& d) {
    auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    return d.size() == 2 && letter(d[0]) && d[1] == ':';
}

// A JSON integer in plain decimal: the number's own literal when it has no fraction or
// exponent (JSON allows no leading zeros, so only "-0" needs rewriting).
std::optional<std::string> integer_literal(const Value* v) {
    if (!v || !v->is_number()) return std::nullopt;
    const std::string& t = v->as_number().text;
    std::size_t start = (!t.empty() && t[0] == '-') ? 1 : 0;
    if (start == t.size()) return std::nullopt;
    for (std::size_t i = start; i < t.size(); ++i)
        if (t[i] < '0' || t[i] > '9') return std::nullopt;
    if (t == "-0") return std::string("0");
    return t;
}

}  // namespace

std::string _ps_quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\'') {
            out += "''";
            continue;
        }
        // U+2018..U+201B are E2 80 98..9B in UTF-8.
        if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80) {
            unsigned char last = static_cast<unsigned char>(text[i + 2]);
            if (last >= 0x98 && last <= 0x9B) {
                std::string_view seq = text.substr(i, 3);
                out += seq;
                out += seq;
                i += 2;
                continue;
            }
        }
        out += static_cast<char>(c);
    }
    return out;
}

std::optional<std::string> _wmi_build_ps_command(const Value* query_type, const Value* service_name,
                                                 const Value* drive, const Value* threshold,
                                                 const Value* custom_command) {
    if (!is_text(query_type)) return std::nullopt;
    const std::string& type = query_type->as_string();
    if (type == "service" && !json::is_empty(service_name) && is_text(service_name)) {
        std::string s(kServiceHead);
        s += _ps_quote(service_name->as_string());
        s += kServiceTail;
        return s;
    }
    if (type == "disk" && !json::is_empty(drive) && threshold && !threshold->is_null()) {
        auto limit = integer_literal(threshold);
        if (!is_text(drive) || !is_drive(drive->as_string()) || !limit) return std::nullopt;
        std::string s(kDiskHead);
        s += _ps_quote(drive->as_string());
        s += kDiskMiddle;
        s += *limit;
        s += kDiskTail;
        return s;
    }
    if (type == "custom" && !json::is_empty(custom_command) && is_text(custom_command))
        return custom_command->as_string();
    return std::nullopt;
}

std::string _utf16le(std::string_view text) {
    return utf16le_from_utf8(text);
}

std::string _powershell_command_line(std::string_view script) {
    std::string utf16 = _utf16le(script);
    // -NoProfile: a profile script on the host must not change the result; -NonInteractive:
    // nothing may sit waiting for input that never comes.
    return "powershell -NoProfile -NonInteractive -EncodedCommand " + base64_encode(utf16);
}

}  // namespace tamvik::checks
