// Small text helpers shared by start-up and the connection.
#pragma once

#include <string>
#include <string_view>

namespace tamvik {

inline bool is_ascii_space(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// The text without surrounding white space.
inline std::string strip(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && is_ascii_space(s[b]))
        ++b;
    while (e > b && is_ascii_space(s[e - 1]))
        --e;
    return std::string(s.substr(b, e - b));
}

}  // namespace tamvik
