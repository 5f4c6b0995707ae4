#include "app/settings.h"

#include "app/constants.h"
#include "platform/platform.h"
#include "server/json.h"

namespace tamvik {

std::optional<std::int64_t> parse_whole_setting(const std::string& text) {
    return json::integer_text(text);
}

namespace {
std::int64_t read_interval(const char* var, std::int64_t fallback) {
    auto raw = platform::get_env(var);
    if (!raw) return fallback;
    auto v = parse_whole_setting(*raw);
    // Zero or a negative interval would make the loops spin; refuse rather than guess.
    if (!v || *v < 1)
        throw SettingError(std::string("Invalid value for ") + var + ": '" + *raw +
                           "' (expected a whole number of seconds, at least 1)");
    return *v;
}

Settings& mutable_settings() {
    static Settings s{DEFAULT_SERVER_URL};
    return s;
}
}  // namespace

Settings read_settings() {
    Settings s;
    auto url = platform::get_env("TAMVIK_SERVER_URL");
    s.server_url = url ? *url : DEFAULT_SERVER_URL;
    s.check_interval = read_interval("TAMVIK_CHECK_INTERVAL_SECONDS", 30);
    s.heartbeat_interval = read_interval("TAMVIK_HEARTBEAT_INTERVAL_SECONDS", 20);
    s.device_refresh_interval = read_interval("TAMVIK_DEVICE_REFRESH_SECONDS", 300);
    s.metrics_interval = read_interval("TAMVIK_METRICS_INTERVAL_SECONDS", 300);
    auto pinned = platform::get_env("TAMVIK_CHECK_INTERVAL_SECONDS");
    s.env_check_interval_pinned = pinned && !pinned->empty();
    return s;
}

const Settings& settings() {
    return mutable_settings();
}
void install_settings(const Settings& s) {
    mutable_settings() = s;
}

}  // namespace tamvik
