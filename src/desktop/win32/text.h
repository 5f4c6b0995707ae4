// Texts on their way into the Windows shell's fixed fields and menus.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tamvik::desktop::win32 {

// The text cut to fit a field of `capacity` UTF-16 units with its terminating NUL (the tray's
// hover title holds 128, a balloon's title 64 and its message 256), never between the two
// halves of a surrogate pair.
std::wstring fit_field(std::wstring_view text, std::size_t capacity);

// A menu item's text shown as written: "&" would mark the next letter as the item's key, and
// a tab would push the rest to the right as an accelerator.
std::wstring menu_label(std::wstring_view text);

}  // namespace tamvik::desktop::win32
