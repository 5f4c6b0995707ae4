#include "app/log.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "platform/platform.h"

namespace tamvik {
namespace {
std::atomic<bool> g_enabled{false};
std::mutex g_write_mutex;

const char* level_name(LogLevel level) {
    switch (level) {
        case LogLevel::info:
            return "INFO";
        case LogLevel::warning:
            return "WARNING";
        case LogLevel::error:
            return "ERROR";
    }
    return "INFO";
}
}  // namespace

void enable_logging() {
    g_enabled = true;
}
bool logging_enabled() {
    return g_enabled;
}

void log_line(LogLevel level, std::string_view message) {
    using namespace std::chrono;
    auto now = system_clock::now();
    std::time_t t = system_clock::to_time_t(now);
    int ms = static_cast<int>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
    std::tm tm = platform::local_time(t);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    std::string line;
    line.reserve(message.size() + 40);
    line += stamp;
    char msbuf[8];
    std::snprintf(msbuf, sizeof msbuf, ",%03d ", ms);
    line += msbuf;
    line += level_name(level);
    line += ' ';
    line += message;
    line += '\n';
    std::lock_guard lock(g_write_mutex);
    // A process without a usable standard error simply loses its log lines.
    platform::write_stderr(line);
}

}  // namespace tamvik
