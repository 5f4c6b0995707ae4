// The agent's one UTF-8/UTF-16 path, on ICU's header-only macros (no ICU library needed):
// what the readers decode, what command outputs are cleaned to, and what Windows is sent.
// Ill-formed input is handled as the Unicode standard recommends: each maximal ill-formed
// subsequence counts as one unit, replaced by U+FFFD or dropped.
#pragma once

#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tamvik {

namespace utf8_detail {

// Walks the text one unit at a time: visit(code point, bytes) for a well-formed sequence,
// visit(-1, bytes) for an ill-formed subsequence.
template <class Visit>
void each_unit(std::string_view text, Visit&& visit) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        std::size_t start = i;
        UChar32 c;
        U8_NEXT(s, i, n, c);
        visit(c, text.substr(start, i - start));
    }
}

}  // namespace utf8_detail

// The unit that starts at text[i]: true with its code point for a well-formed sequence,
// false for an ill-formed subsequence; `used` is the unit's length either way (at least 1).
inline bool utf8_next(std::string_view text, std::size_t i, char32_t& cp, std::size_t& used) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const std::size_t start = i;
    UChar32 c;
    U8_NEXT(s, i, text.size(), c);
    used = i - start;
    if (c < 0) return false;
    cp = static_cast<char32_t>(c);
    return true;
}

// One code point as UTF-8. Callers pass scalar values; the JSON reader's replacement of lone
// surrogates happens before it gets here.
inline void append_utf8(std::string& out, char32_t cp) {
    char buf[U8_MAX_LENGTH];
    std::size_t n = 0;
    U8_APPEND_UNSAFE(buf, n, cp);
    out.append(buf, n);
}

// Code points, with U+FFFD for each ill-formed subsequence.
inline std::u32string utf8_decode_lossy(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        UChar32 c;
        U8_NEXT_OR_FFFD(s, i, n, c);
        out += static_cast<char32_t>(c);
    }
    return out;
}

// Code points, ill-formed subsequences dropped: a stray byte inside a word must not hide it
// from a reader that looks for the word.
inline std::u32string utf8_decode_dropping(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    utf8_detail::each_unit(text, [&](UChar32 c, std::string_view) {
        if (c >= 0) out += static_cast<char32_t>(c);
    });
    return out;
}

// The well-formed sequences of the text, byte for byte, with everything else dropped.
inline std::string utf8_valid_only(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    utf8_detail::each_unit(text, [&](UChar32 c, std::string_view bytes) {
        if (c >= 0) out.append(bytes);
    });
    return out;
}

// Valid UTF-8: the text with each ill-formed subsequence replaced by U+FFFD.
inline std::string utf8_sanitize(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    utf8_detail::each_unit(text, [&](UChar32 c, std::string_view bytes) {
        if (c >= 0)
            out.append(bytes);
        else
            append_utf8(out, 0xFFFD);
    });
    return out;
}

// UTF-16 little-endian bytes of UTF-8 text (ill-formed subsequences as U+FFFD): the form
// Windows takes for an encoded PowerShell command and for the NT hash of a password.
inline std::string utf16le_from_utf8(std::string_view text) {
    std::string out;
    // No intermediate copy of the text: for a password it would be one more to wipe.
    out.reserve(text.size() * 2);
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        UChar32 c;
        U8_NEXT_OR_FFFD(s, i, n, c);
        std::uint16_t units[U16_MAX_LENGTH];
        std::size_t k = 0;
        U16_APPEND_UNSAFE(units, k, c);
        for (std::size_t j = 0; j < k; ++j) {
            out += static_cast<char>(units[j] & 0xFF);
            out += static_cast<char>(units[j] >> 8);
        }
    }
    return out;
}

}  // namespace tamvik
