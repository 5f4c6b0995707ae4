// Settings read once from the environment at start-up.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace tamvik {

// The largest interval setting accepted, in seconds (one day): far inside what the timers
// can hold, and longer than any sensible check, heartbeat, refresh or metrics period.
inline constexpr std::int64_t MAX_INTERVAL_SECONDS = 86400;

struct Settings {
    std::string server_url;                      // SERVER_URL
    std::int64_t check_interval = 30;            // CHECK_INTERVAL, seconds
    std::int64_t heartbeat_interval = 20;        // HEARTBEAT_INTERVAL, seconds
    std::int64_t device_refresh_interval = 300;  // DEVICE_REFRESH_INTERVAL, seconds
    std::int64_t metrics_interval = 300;         // METRICS_INTERVAL, seconds
    bool env_check_interval_pinned = false;      // _ENV_CHECK_INTERVAL_PINNED
};

// A setting whose value cannot be used; the message names the variable and the value.
struct SettingError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Base-10 integer with surrounding white space and a sign allowed; empty when it does not
// parse or lies outside the 64-bit range.
std::optional<std::int64_t> parse_whole_setting(const std::string& text);

// Reads every setting from the process environment; throws SettingError naming the variable
// of the first value that cannot be used (a server address that is not wss:// included).
Settings read_settings();

// The process-wide settings, fixed at start-up (defaults until then).
const Settings& settings();
void install_settings(const Settings& s);

}  // namespace tamvik
