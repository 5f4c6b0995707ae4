#include "winrm/winrm_wire.h"

#include <array>
#include <cstdint>

namespace tamvik::checks {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kBoundary = "--Encrypted Boundary";
constexpr std::string_view kCrlf = "\r\n";

constexpr std::array<std::int8_t, 256> decode_table() {
    std::array<std::int8_t, 256> t{};
    for (auto& v : t)
        v = -1;
    for (int i = 0; i < 64; ++i)
        t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
    return t;
}
constexpr auto kDecode = decode_table();

char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::size_t find_nocase(std::string_view hay, std::string_view needle) {
    if (needle.size() > hay.size()) return std::string_view::npos;
    for (std::size_t i = 0; i + needle.size() <= hay.size(); ++i) {
        std::size_t k = 0;
        while (k < needle.size() && lower(hay[i + k]) == lower(needle[k]))
            ++k;
        if (k == needle.size()) return i;
    }
    return std::string_view::npos;
}

// A reader over the body that never steps outside it.
struct Cursor {
    std::string_view s;
    std::size_t pos = 0;

    bool eat(std::string_view lit) {
        if (s.substr(pos, lit.size()) != lit) return false;
        pos += lit.size();
        return true;
    }
    void skip_blank_lines() {
        while (pos < s.size() && (s[pos] == '\r' || s[pos] == '\n'))
            ++pos;
    }
    // The rest of the current line (without its CRLF); none when no CRLF follows.
    std::optional<std::string_view> line() {
        std::size_t end = s.find(kCrlf, pos);
        if (end == std::string_view::npos) return std::nullopt;
        std::string_view l = s.substr(pos, end - pos);
        pos = end + kCrlf.size();
        return l;
    }
};

std::optional<std::size_t> length_field(std::string_view header) {
    std::size_t at = find_nocase(header, "Length=");
    if (at == std::string_view::npos) return std::nullopt;
    std::size_t i = at + 7, value = 0, digits = 0;
    for (; i < header.size() && header[i] >= '0' && header[i] <= '9'; ++i, ++digits) {
        if (digits >= 12) return std::nullopt;  // no SOAP message is anywhere near a terabyte
        value = value * 10 + static_cast<std::size_t>(header[i] - '0');
    }
    if (digits == 0) return std::nullopt;
    return value;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        std::uint32_t n = (static_cast<unsigned char>(bytes[i]) << 16) |
                          (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                          static_cast<unsigned char>(bytes[i + 2]);
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
        out += kAlphabet[n & 63];
    }
    std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        int pad = 0;
        std::uint32_t n = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            char c = text[i + k];
            if (c == '=' && last && k >= 2) {
                ++pad;
                n <<= 6;
                continue;
            }
            std::int8_t v = kDecode[static_cast<unsigned char>(c)];
            if (v < 0 || pad > 0) return std::nullopt;
            n = (n << 6) | static_cast<std::uint32_t>(v);
        }
        out += static_cast<char>((n >> 16) & 0xFF);
        if (pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
        if (pad < 1) out += static_cast<char>(n & 0xFF);
    }
    return out;
}

std::string frame_sealed(std::string_view token, std::size_t plain_length) {
    std::string out;
    out.reserve(token.size() + 256);
    out += kBoundary;
    out += "\r\n\tContent-Type: ";
    out += WINRM_ENCRYPTED_PROTOCOL;
    out += "\r\n\tOriginalContent: type=application/soap+xml;charset=UTF-8;Length=";
    out += std::to_string(plain_length);
    out += "\r\n";
    out += kBoundary;
    out += "\r\n\tContent-Type: application/octet-stream\r\n";
    // The signature's length, 32-bit little-endian, then gss_wrap's signature and sealed data.
    std::uint32_t sig = static_cast<std::uint32_t>(NTLM_SIGNATURE_SIZE);
    for (int i = 0; i < 4; ++i)
        out += static_cast<char>((sig >> (8 * i)) & 0xFF);
    out += token;
    out += kBoundary;
    out += "--\r\n";
    return out;
}

std::optional<std::vector<SealedPart>> unframe_sealed(std::string_view body) {
    std::vector<SealedPart> parts;
    Cursor c{body};
    c.skip_blank_lines();
    if (!c.eat(kBoundary) || !c.eat(kCrlf)) return std::nullopt;
    for (;;) {
        // Headers of the part that describes the sealed data, up to the next boundary line.
        std::optional<std::size_t> length;
        for (;;) {
            auto l = c.line();
            if (!l) return std::nullopt;
            if (*l == kBoundary) break;
            if (auto n = length_field(*l)) length = n;
        }
        if (!length) return std::nullopt;
        // The data part: header lines, then the binary, which starts right after the last
        // header line; the only header Windows and its clients write is Content-Type.
        auto header = c.line();
        if (!header || find_nocase(*header, "application/octet-stream") == std::string_view::npos)
            return std::nullopt;
        if (body.size() - c.pos < 4) return std::nullopt;
        std::uint32_t sig_len = 0;
        for (int i = 0; i < 4; ++i)
            sig_len |= static_cast<std::uint32_t>(static_cast<unsigned char>(body[c.pos + i])) << (8 * i);
        c.pos += 4;
        if (sig_len != NTLM_SIGNATURE_SIZE) return std::nullopt;
        // NTLM sealing keeps the length, so the part's extent is known without searching
        // binary data for the boundary.
        std::size_t left = body.size() - c.pos;
        if (*length > left || sig_len > left - *length) return std::nullopt;
        std::size_t token_len = sig_len + *length;
        parts.push_back({std::string(body.substr(c.pos, token_len)), *length});
        c.pos += token_len;
        c.skip_blank_lines();
        if (!c.eat(kBoundary)) return std::nullopt;
        if (c.eat("--")) return parts;
        if (!c.eat(kCrlf)) return std::nullopt;
    }
}

bool is_sealed_content_type(std::string_view content_type) {
    if (find_nocase(content_type, "multipart/encrypted") == std::string_view::npos) return false;
    return find_nocase(content_type, WINRM_ENCRYPTED_PROTOCOL) != std::string_view::npos;
}

}  // namespace tamvik::checks
