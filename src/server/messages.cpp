#include "server/messages.h"

#include <cmath>

namespace tamvik::server {

long long round_half_even(double ms) {
    // Not libm's nearbyint, the agent's one call into libm, which is then not mapped at all.
    // Adding and taking away 2^52 leaves the integer the FPU rounds to, ties to even; from
    // 2^52 up every double is an integer already.
    constexpr double two_52 = 4503599627370496.0;
    if (!(std::fabs(ms) < two_52)) return static_cast<long long>(ms);
    return static_cast<long long>(ms >= 0 ? (ms + two_52) - two_52 : (ms - two_52) + two_52);
}

std::string auth_message(const std::string& token, const std::string& agent_version,
                         const std::string& machine_id, const std::string& hostname) {
    return json::dump(json::object({{"type", "auth"},
                                    {"token", token},
                                    {"agentVersion", agent_version},
                                    {"machineId", machine_id},
                                    {"hostname", hostname}}));
}

std::string heartbeat_message() {
    return json::dump(json::object({{"type", "heartbeat"}}));
}

std::string request_devices_message() {
    return json::dump(json::object({{"type", "request_devices"}}));
}

std::string status_message(const json::Value& device_id, bool up, std::optional<double> response_ms) {
    json::Object o =
        json::object({{"type", "status"}, {"deviceId", device_id}, {"status", up ? "up" : "down"}});
    if (up && response_ms)
        o.members.emplace_back("responseTimeMs", json::Value(round_half_even(*response_ms)));
    return json::dump(o);
}

std::string ip_resolved_message(const json::Value& device_id, const std::string& ip) {
    return json::dump(json::object({{"type", "ip_resolved"}, {"deviceId", device_id}, {"ip", ip}}));
}

std::string cert_info_message(const json::Value* device_id, const std::string& expires_at,
                              const std::optional<std::string>& issuer) {
    return json::dump(json::object({{"type", "cert_info"},
                                    {"deviceId", device_id ? *device_id : json::Value()},
                                    {"expiresAt", expires_at},
                                    {"issuer", issuer ? json::Value(*issuer) : json::Value()}}));
}

}  // namespace tamvik::server
