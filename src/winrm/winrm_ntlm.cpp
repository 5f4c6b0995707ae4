#include "winrm/winrm_ntlm.h"

#include <openssl/crypto.h>

#include <cstdint>

#include "winrm/winrm.h"

namespace tamvik::checks {

namespace {

std::uint32_t rotl(std::uint32_t x, int s) {
    return (x << s) | (x >> (32 - s));
}

}  // namespace

std::string _md4(std::string_view bytes) {
    std::uint32_t h[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    std::string m(bytes);
    const std::uint64_t bits = static_cast<std::uint64_t>(bytes.size()) * 8;
    m += static_cast<char>(0x80);
    while (m.size() % 64 != 56)
        m += '\0';
    for (int i = 0; i < 8; ++i)
        m += static_cast<char>((bits >> (8 * i)) & 0xFF);
    auto f = [](std::uint32_t x, std::uint32_t y, std::uint32_t z) { return (x & y) | (~x & z); };
    auto g = [](std::uint32_t x, std::uint32_t y, std::uint32_t z) { return (x & y) | (x & z) | (y & z); };
    auto k = [](std::uint32_t x, std::uint32_t y, std::uint32_t z) { return x ^ y ^ z; };
    static constexpr int r1[4] = {3, 7, 11, 19}, r2[4] = {3, 5, 9, 13}, r3[4] = {3, 9, 11, 15};
    static constexpr int o3[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
    for (std::size_t off = 0; off < m.size(); off += 64) {
        std::uint32_t x[16];
        for (int i = 0; i < 16; ++i) {
            const auto* p = reinterpret_cast<const unsigned char*>(m.data() + off + 4 * i);
            x[i] = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
        }
        std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
        auto step = [&](std::uint32_t t) {
            a = d;
            d = c;
            c = b;
            b = t;
        };
        for (int i = 0; i < 16; ++i)
            step(rotl(a + f(b, c, d) + x[i], r1[i % 4]));
        for (int i = 0; i < 16; ++i)
            step(rotl(a + g(b, c, d) + x[(i % 4) * 4 + i / 4] + 0x5a827999u, r2[i % 4]));
        for (int i = 0; i < 16; ++i)
            step(rotl(a + k(b, c, d) + x[o3[i]] + 0x6ed9eba1u, r3[i % 4]));
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
    }
    std::string out;
    for (std::uint32_t v : h)
        for (int i = 0; i < 4; ++i)
            out += static_cast<char>((v >> (8 * i)) & 0xFF);
    return out;
}

std::string _nt_hash(std::string_view password) {
    std::string utf16 = _utf16le(password);
    std::string hash = _md4(utf16);
    OPENSSL_cleanse(utf16.data(), utf16.size());
    return hash;
}

}  // namespace tamvik::checks
