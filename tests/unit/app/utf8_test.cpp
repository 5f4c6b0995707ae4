#include "app/utf8.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace tamvik {
namespace {

// The hand-written decoders and encoders these functions replaced, kept here as the oracle:
// the ICU path must give the same output on any input.
namespace oracle {

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The JSON reader's decoder: false with `used` the length of the maximal ill-formed subpart.
bool next_utf8(std::string_view s, std::size_t i, char32_t& cp, std::size_t& used) {
    auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        cp = b0;
        used = 1;
        return true;
    }
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        used = 1;
        return false;
    }
    char32_t v = b0 & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
    for (std::size_t k = 1; k < len; ++k) {
        if (i + k >= s.size()) {
            used = k;
            return false;
        }
        auto b = static_cast<unsigned char>(s[i + k]);
        unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (b < l || b > h) {
            used = k;
            return false;
        }
        v = (v << 6) | (b & 0x3F);
    }
    cp = v;
    used = len;
    return true;
}

std::u32string decode_utf8_lossy(std::string_view bytes) {
    std::u32string out;
    std::size_t i = 0;
    while (i < bytes.size()) {
        char32_t cp;
        std::size_t used;
        out += next_utf8(bytes, i, cp, used) ? cp : char32_t{0xFFFD};
        i += used;
    }
    return out;
}

std::string sanitize_utf8(std::string_view bytes) {
    std::string out;
    std::size_t i = 0;
    while (i < bytes.size()) {
        char32_t cp;
        std::size_t used;
        if (next_utf8(bytes, i, cp, used))
            out.append(bytes.substr(i, used));
        else
            append_utf8(out, 0xFFFD);
        i += used;
    }
    return out;
}

// The command-output decoder (net_parse) and the ping output's (which kept the bytes).
std::u32string decode_command_output(std::string_view raw) {
    std::u32string out;
    const auto* s = reinterpret_cast<const unsigned char*>(raw.data());
    std::size_t n = raw.size(), i = 0;
    while (i < n) {
        unsigned char c = s[i];
        if (c < 0x80) {
            out += static_cast<char32_t>(c);
            ++i;
            continue;
        }
        std::size_t len = c >= 0xC2 && c <= 0xDF   ? 2
                          : c >= 0xE0 && c <= 0xEF ? 3
                          : c >= 0xF0 && c <= 0xF4 ? 4
                                                   : 0;
        bool valid = len != 0 && i + len <= n;
        for (std::size_t k = 1; valid && k < len; ++k)
            valid = (s[i + k] & 0xC0) == 0x80;
        if (valid && len == 3) valid = !(c == 0xE0 && s[i + 1] < 0xA0) && !(c == 0xED && s[i + 1] >= 0xA0);
        if (valid && len == 4) valid = !(c == 0xF0 && s[i + 1] < 0x90) && !(c == 0xF4 && s[i + 1] >= 0x90);
        if (!valid) {
            ++i;
            continue;
        }
        char32_t cp = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
        for (std::size_t k = 1; k < len; ++k)
            cp = (cp << 6) | (s[i + k] & 0x3F);
        out += cp;
        i += len;
    }
    return out;
}

std::string ping_valid_bytes(std::string_view raw) {
    std::string out;
    const auto* s = reinterpret_cast<const unsigned char*>(raw.data());
    std::size_t n = raw.size(), i = 0;
    while (i < n) {
        unsigned char c = s[i];
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        std::size_t len = c >= 0xC2 && c <= 0xDF   ? 2
                          : c >= 0xE0 && c <= 0xEF ? 3
                          : c >= 0xF0 && c <= 0xF4 ? 4
                                                   : 0;
        bool valid = len != 0 && i + len <= n;
        for (std::size_t k = 1; valid && k < len; ++k)
            valid = (s[i + k] & 0xC0) == 0x80;
        if (valid && len == 3) valid = !(c == 0xE0 && s[i + 1] < 0xA0) && !(c == 0xED && s[i + 1] >= 0xA0);
        if (valid && len == 4) valid = !(c == 0xF0 && s[i + 1] < 0x90) && !(c == 0xF4 && s[i + 1] >= 0x90);
        if (valid) {
            out.append(raw.substr(i, len));
            i += len;
        } else {
            ++i;
        }
    }
    return out;
}

// The WinRM encoder: UTF-16LE of the lossy decoding.
std::string utf16le(std::string_view text) {
    std::string utf16;
    auto unit = [&](char32_t u) {
        utf16 += static_cast<char>(u & 0xFF);
        utf16 += static_cast<char>((u >> 8) & 0xFF);
    };
    for (char32_t cp : decode_utf8_lossy(text)) {
        if (cp >= 0x10000) {
            cp -= 0x10000;
            unit(0xD800 + (cp >> 10));
            unit(0xDC00 + (cp & 0x3FF));
        } else {
            unit(cp);
        }
    }
    return utf16;
}

}  // namespace oracle

std::string hex(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Random byte strings weighted towards what breaks decoders: lead bytes with too few or
// wrong continuation bytes, the bounds of the overlong, surrogate and above-U+10FFFF ranges,
// truncated sequences at the end, and real text.
std::string random_bytes(std::mt19937& rng) {
    static const unsigned char edges[] = {0x00, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1,
                                          0xC2, 0xDF, 0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1,
                                          0xF3, 0xF4, 0xF5, 0xF7, 0xF8, 0xFB, 0xFC, 0xFE, 0xFF, 'A'};
    std::uniform_int_distribution<int> length(0, 24), kind(0, 9), byte(0, 255), cont(0x80, 0xBF),
        edge(0, sizeof edges - 1);
    std::string s;
    int n = length(rng);
    for (int k = 0; k < n; ++k) {
        switch (kind(rng)) {
            case 0:
            case 1:
                s += static_cast<char>(byte(rng));
                break;
            case 2:
            case 3:
            case 4:
                s += static_cast<char>(cont(rng));
                break;
            case 5:
            case 6:
                s += static_cast<char>(edges[edge(rng)]);
                break;
            case 7:
                s += static_cast<char>(byte(rng) & 0x7F);
                break;
            default: {
                // A well-formed code point, any plane.
                std::uniform_int_distribution<std::uint32_t> cp(0x80, 0x10FFFF);
                std::uint32_t c = cp(rng);
                if (c >= 0xD800 && c <= 0xDFFF) c = 0x20AC;
                oracle::append_utf8(s, c);
            }
        }
    }
    return s;
}

TEST(Utf8, SameAsTheHandWrittenDecodersOnRandomBytes) {
    std::mt19937 rng(20261215);
    const int kStrings = 300000;
    int ill_formed = 0;
    for (int k = 0; k < kStrings; ++k) {
        std::string s = random_bytes(rng);
        std::u32string lossy = utf8_decode_lossy(s);
        ASSERT_EQ(lossy, oracle::decode_utf8_lossy(s)) << hex(s);
        ASSERT_EQ(utf8_sanitize(s), oracle::sanitize_utf8(s)) << hex(s);
        ASSERT_EQ(utf8_decode_dropping(s), oracle::decode_command_output(s)) << hex(s);
        ASSERT_EQ(utf8_valid_only(s), oracle::ping_valid_bytes(s)) << hex(s);
        ASSERT_EQ(utf16le_from_utf8(s), oracle::utf16le(s)) << hex(s);
        if (utf8_sanitize(s) != s) ++ill_formed;
        // The JSON reader's step, unit by unit, from every offset.
        for (std::size_t i = 0; i < s.size(); ++i) {
            char32_t ours = 0, theirs = 0;
            std::size_t ours_used = 0, theirs_used = 0;
            bool ok = utf8_next(s, i, ours, ours_used);
            ASSERT_EQ(ok, oracle::next_utf8(s, i, theirs, theirs_used)) << hex(s) << " at " << i;
            ASSERT_EQ(ours_used, theirs_used) << hex(s) << " at " << i;
            if (ok) ASSERT_EQ(ours, theirs) << hex(s) << " at " << i;
        }
    }
    // The generator must exercise both paths, or the comparison proves little.
    EXPECT_GT(ill_formed, kStrings / 4);
    EXPECT_LT(ill_formed, kStrings - kStrings / 20);
}

TEST(Utf8, EncodesEveryCodePointAsBefore) {
    for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        std::string ours, theirs;
        append_utf8(ours, cp);
        oracle::append_utf8(theirs, cp);
        ASSERT_EQ(ours, theirs) << std::hex << static_cast<std::uint32_t>(cp);
        // A scalar value survives the round trip through both decoders and UTF-16.
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        ASSERT_EQ(utf8_decode_lossy(ours), std::u32string(1, cp));
        ASSERT_EQ(utf16le_from_utf8(ours), oracle::utf16le(ours));
    }
}

TEST(Utf8, IllFormedInputAsTheStandardRecommends) {
    struct Case {
        std::string in;
        std::u32string lossy;
        std::u32string dropped;
    } cases[] = {
        {"", U"", U""},
        {"a\xC3\xA9z", U"a\u00E9z", U"a\u00E9z"},
        // A lead byte cut short by the end, and by a byte that cannot continue it.
        {"x\xE2\x82", U"x\uFFFD", U"x"},
        {"\xE2\x82"
         "A",
         U"\uFFFDA", U"A"},
        // Overlong forms and surrogates: each byte is a unit of its own.
        {"\xC0\xAF", U"\uFFFD\uFFFD", U""},
        {"\xE0\x80\xAF", U"\uFFFD\uFFFD\uFFFD", U""},
        {"\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD", U""},
        // Above U+10FFFF, and the largest code point.
        {"\xF4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD", U""},
        {"\xF4\x8F\xBF\xBF", U"\U0010FFFF", U"\U0010FFFF"},
        // A real U+FFFD is text like any other and is kept when dropping.
        {"\xEF\xBF\xBD", U"\uFFFD", U"\uFFFD"},
        {"\xF0\x9F\x98", U"\uFFFD", U""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_decode_lossy(c.in), c.lossy) << hex(c.in);
        EXPECT_EQ(utf8_decode_dropping(c.in), c.dropped) << hex(c.in);
    }
    // Outside the BMP, UTF-16 takes a surrogate pair (U+1F600: D83D DE00).
    EXPECT_EQ(hex(utf16le_from_utf8("\xF0\x9F\x98\x80")), "3dd800de");
    EXPECT_EQ(hex(utf16le_from_utf8("A\xFF")), "4100fdff");
}

}  // namespace
}  // namespace tamvik
