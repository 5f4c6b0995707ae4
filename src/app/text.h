// Small text helpers shared by start-up and the connection.
#pragma once

#include <string>
#include <string_view>

namespace tamvik {

inline bool is_ascii_space(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

namespace detail {
// The characters of the Unicode White_Space property above ASCII, in UTF-8: U+0085, U+00A0,
// U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F and U+3000. A pasted token or
// address often carries a no-break space or an ideographic space from a web page.
inline constexpr std::string_view WIDE_SPACES[] = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};

// Length of the white-space character that `s` starts with (ends with, when `at_end`), 0 for
// none. Every pattern begins with a lead byte, so a match is always a whole character.
inline std::size_t space_length(std::string_view s, bool at_end) {
    if (s.empty()) return 0;
    if (is_ascii_space(at_end ? s.back() : s.front())) return 1;
    for (std::string_view w : WIDE_SPACES)
        if (at_end ? s.ends_with(w) : s.starts_with(w)) return w.size();
    return 0;
}
}  // namespace detail

// The UTF-8 text without surrounding white space (any Unicode white space, not only ASCII).
// Bytes that are not well-formed UTF-8 are never taken for white space.
inline std::string strip(std::string_view s) {
    while (std::size_t n = detail::space_length(s, false))
        s.remove_prefix(n);
    while (std::size_t n = detail::space_length(s, true))
        s.remove_suffix(n);
    return std::string(s);
}

}  // namespace tamvik
