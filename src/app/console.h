// Console output that must never break start-up or the fatal-error path.
#pragma once

#include <exception>
#include <initializer_list>
#include <string>
#include <string_view>

namespace tamvik {

// Writes the items to standard output separated by single spaces, then a newline; any
// failure to write is ignored.
void safe_print(std::initializer_list<std::string_view> items);
inline void safe_print(std::string_view line) {
    safe_print({line});
}

// The full diagnostic text of a failure: its kind, its message, ending with a line break.
std::string failure_text(std::exception_ptr e);

// Reports a failure nothing else handled: printed, then appended to error.log (followed by
// one more line break, so entries are divided by an empty line). Never throws.
void log_fatal_error(std::exception_ptr e);
void log_fatal_error(std::exception_ptr e, const std::string& error_log_path);

}  // namespace tamvik
