// Builders of the messages the agent sends, members in wire order.
#pragma once

#include <optional>
#include <string>

#include "server/json.h"

namespace tamvik::server {

std::string auth_message(const std::string& token, const std::string& agent_version,
                         const std::string& machine_id, const std::string& hostname);
std::string heartbeat_message();
std::string request_devices_message();
// `responseTimeMs` is written only with "up" and a measured time, rounded half to even.
std::string status_message(const json::Value& device_id, bool up, std::optional<double> response_ms);

std::string ip_resolved_message(const json::Value& device_id, const std::string& ip);
// `deviceId` is null when the record has none; `issuer` null when there is none.
std::string cert_info_message(const json::Value* device_id, const std::string& expires_at,
                              const std::optional<std::string>& issuer);

// Milliseconds as a whole number, rounded half to even (12.5 -> 12, 13.5 -> 14).
long long round_half_even(double ms);

}  // namespace tamvik::server
