// Helpers shared by the SNMP tests.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tamvik::snmp::test {

// "30 26 02" -> bytes; blanks are ignored.
inline std::string hex(std::string_view text) {
    std::string out;
    int nibble = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else if (c == ' ')
            continue;
        else
            throw std::invalid_argument("bad hex fixture");
        if (nibble < 0) {
            nibble = v;
        } else {
            out.push_back(static_cast<char>(nibble * 16 + v));
            nibble = -1;
        }
    }
    if (nibble >= 0) throw std::invalid_argument("odd hex fixture");
    return out;
}

inline std::string to_hex(std::string_view bytes) {
    static constexpr char d[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out.push_back(' ');
        auto b = static_cast<unsigned char>(bytes[i]);
        out.push_back(d[b >> 4]);
        out.push_back(d[b & 15]);
    }
    return out;
}

}  // namespace tamvik::snmp::test
