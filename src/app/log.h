// The agent's one logger, "tamvik-agent": INFO and above, to standard error, each line
// "YYYY-MM-DD HH:MM:SS,mmm LEVEL message". Safe to call from any thread.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <type_traits>

namespace tamvik {

enum class LogLevel { info, warning, error };

void log_line(LogLevel level, std::string_view message);
// Lines are dropped until start-up has set logging up (nothing is logged before then).
void enable_logging();
bool logging_enabled();

namespace detail {
template <class T>
std::string field_text(const T& v) {
    if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        return std::string(std::string_view(v));
    } else if constexpr (std::is_same_v<T, bool>) {
        return v ? "True" : "False";
    } else if constexpr (std::is_same_v<T, char>) {
        return std::string(1, v);
    } else if constexpr (std::is_integral_v<T>) {
        return std::to_string(v);
    } else {
        // No stream formatting here: on Linux the C++ runtime is linked in, and one stream
        // would bring all of its locale machinery into the executable.
        static_assert(std::is_floating_point_v<T>, "a log field is text, a number or a bool");
        char buf[32];
        std::snprintf(buf, sizeof buf, "%g", static_cast<double>(v));
        return buf;
    }
}
}  // namespace detail

// Fills printf-style fields ("%s", "%d") in order with the text of each argument; "%%" is a
// literal percent sign. Surplus fields stay as written; surplus arguments are ignored.
template <class... Args>
std::string format_fields(std::string_view fmt, const Args&... args) {
    std::string parts[] = {detail::field_text(args)..., std::string()};
    std::string out;
    out.reserve(fmt.size() + 16);
    std::size_t next = 0;
    for (std::size_t i = 0; i < fmt.size(); ++i) {
        if (fmt[i] == '%' && i + 1 < fmt.size()) {
            char c = fmt[i + 1];
            if (c == '%') {
                out += '%';
                ++i;
                continue;
            }
            if ((c == 's' || c == 'd') && next < sizeof...(Args)) {
                out += parts[next++];
                ++i;
                continue;
            }
        }
        out += fmt[i];
    }
    return out;
}

template <class... Args>
void log_info(std::string_view fmt, const Args&... args) {
    if (logging_enabled()) log_line(LogLevel::info, format_fields(fmt, args...));
}
template <class... Args>
void log_warning(std::string_view fmt, const Args&... args) {
    if (logging_enabled()) log_line(LogLevel::warning, format_fields(fmt, args...));
}
template <class... Args>
void log_error(std::string_view fmt, const Args&... args) {
    if (logging_enabled()) log_line(LogLevel::error, format_fields(fmt, args...));
}

}  // namespace tamvik
