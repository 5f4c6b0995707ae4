// Reader of NAME=VALUE config files.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tamvik {

// Parses the text of a config file: one NAME=VALUE per line, LF or CR LF line ends. Empty
// lines, lines starting with '#', and lines without '=' or without a valid name are skipped;
// an optional "export " prefix is accepted; the value is taken as written up to the end of
// the line, except that one pair of matching surrounding quotes is removed. When a name
// appears twice the later line wins. Entries keep the order of their first appearance.
std::vector<std::pair<std::string, std::string>> parse_env_text(std::string_view text);

// Loads a file into the process environment without replacing any variable that is already
// set (even to an empty value). Throws std::runtime_error when the file cannot be read.
void load_env_file(const std::string& path);

}  // namespace tamvik
