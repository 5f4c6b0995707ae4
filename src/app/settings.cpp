#include "app/settings.h"

#include <algorithm>
#include <cctype>

#include "app/constants.h"
#include "platform/platform.h"
#include "server/json.h"
#include "server/transport.h"

namespace tamvik {

std::optional<std::int64_t> parse_whole_setting(const std::string& text) {
    return json::integer_text(text);
}

namespace {
std::int64_t read_interval(const char* var, std::int64_t fallback) {
    auto raw = platform::get_env(var);
    if (!raw) return fallback;
    auto v = parse_whole_setting(*raw);
    // Zero or a negative interval would make the loops spin, and one too large for the
    // timers wraps round and fires at once: refuse both rather than guess.
    if (!v || *v < 1 || *v > MAX_INTERVAL_SECONDS)
        throw SettingError(std::string("Invalid value for ") + var + ": '" + *raw +
                           "' (expected a whole number of seconds from 1 to " +
                           std::to_string(MAX_INTERVAL_SECONDS) + ")");
    return *v;
}

// Every connection attempt would fail on such an address: say so before the token is asked
// for, not at each attempt for ever after.
void check_server_url(const std::string& url) {
    std::string why;
    if (url.size() < 6 || !std::equal(url.begin(), url.begin() + 6, "wss://", [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == b;
        })) {
        why = "expected a wss:// address";
    } else {
        try {
            server::parse_server_url(url);
            return;
        } catch (const std::exception& e) {
            why = e.what();
        }
    }
    throw SettingError("Invalid value for TAMVIK_SERVER_URL: '" + url + "' (" + why + ")");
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
    check_server_url(s.server_url);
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
