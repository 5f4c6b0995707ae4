#include "app/settings.h"

#include "app/constants.h"
#include "platform/platform.h"

namespace tamvik {

std::optional<std::int64_t> parse_whole_setting(const std::string& text) {
    std::size_t b = 0, e = text.size();
    auto space = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    while (b < e && space(text[b]))
        ++b;
    while (e > b && space(text[e - 1]))
        --e;
    std::size_t i = b;
    bool neg = false;
    if (i < e && (text[i] == '+' || text[i] == '-')) neg = text[i++] == '-';
    if (i >= e) return std::nullopt;
    unsigned __int128 mag = 0;
    for (; i < e; ++i) {
        char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        mag = mag * 10 + (c - '0');
        if (mag > (static_cast<unsigned __int128>(1) << 63)) return std::nullopt;
    }
    if (!neg && mag > static_cast<unsigned __int128>(INT64_MAX)) return std::nullopt;
    return neg ? static_cast<std::int64_t>(-static_cast<__int128>(mag)) : static_cast<std::int64_t>(mag);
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
