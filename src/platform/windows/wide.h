// UTF-8 inside the agent, UTF-16 at every Windows call: the two conversions and the
// system's text for an error code. Internal to the Windows implementation.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tamvik::platform {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);
// Text in a Windows code page (a console program's output) as UTF-8.
std::string code_page_to_utf8(std::string_view bytes, unsigned code_page);
// The command line that the started program's C runtime splits back into exactly these
// arguments.
std::wstring command_line_of(const std::vector<std::string>& argv);

// FormatMessageW's text for a Windows or Winsock error code, without the trailing line break.
std::string system_message(unsigned long code);

}  // namespace tamvik::platform
