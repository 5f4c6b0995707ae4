#include "app/env_file.h"

#include <stdexcept>
#include <system_error>

#include "platform/platform.h"

namespace tamvik {
namespace {
bool valid_name(std::string_view n) {
    if (n.empty()) return false;
    for (std::size_t i = 0; i < n.size(); ++i) {
        char c = n[i];
        bool ok =
            c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (i > 0 && c >= '0' && c <= '9');
        if (!ok) return false;
    }
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}
}  // namespace

std::vector<std::pair<std::string, std::string>> parse_env_text(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t nl = text.find('\n', pos);
        std::string_view line =
            text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        std::string_view head = trim(line);
        if (head.empty() || head.front() == '#') continue;
        std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view name = trim(line.substr(0, eq));
        if (name.substr(0, 7) == "export ") name = trim(name.substr(7));
        if (!valid_name(name)) continue;
        std::string_view value = line.substr(eq + 1);
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        bool replaced = false;
        for (auto& [n, v] : out) {
            if (n == name) {
                v = std::string(value);
                replaced = true;
                break;
            }
        }
        if (!replaced) out.emplace_back(std::string(name), std::string(value));
    }
    return out;
}

void load_env_file(const std::string& path) {
    std::string text;
    try {
        text = platform::read_file(path);
    } catch (const std::system_error&) {
        throw std::runtime_error("Could not read config file " + path);
    }
    for (const auto& [name, value] : parse_env_text(text))
        if (!platform::get_env(name)) platform::set_env(name, value);
}

}  // namespace tamvik
