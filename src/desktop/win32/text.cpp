#include "desktop/win32/text.h"

namespace tamvik::desktop::win32 {

std::wstring fit_field(std::wstring_view text, std::size_t capacity) {
    if (capacity == 0) return {};
    if (text.size() < capacity) return std::wstring(text);
    std::size_t n = capacity - 1;
    if (n > 0 && text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF) --n;
    return std::wstring(text.substr(0, n));
}

std::wstring menu_label(std::wstring_view text) {
    std::wstring out;
    out.reserve(text.size());
    for (wchar_t c : text) {
        if (c == L'&') out += L'&';
        out += c == L'\t' ? L' ' : c;
    }
    return out;
}

}  // namespace tamvik::desktop::win32
