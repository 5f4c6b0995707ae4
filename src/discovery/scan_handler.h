// The server's scan_network_request (one scan at a time per agent, progress while it runs, one
// scan_result at the end) and the registration of the discovery requests with the agent.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "discovery/scan.h"
#include "server/agent.h"

namespace tamvik::discovery {

inline constexpr std::string_view SCAN_BUSY_TEXT =
    "A scan is already running on this agent \u2014 wait for it to finish.";
inline constexpr std::string_view SCAN_NO_NETWORK_TEXT =
    "Could not work out this PC's network \u2014 enter the range to scan.";

std::string scan_progress_message(const json::Value& scan_id, std::size_t checked, std::size_t total,
                                  std::size_t found, std::string_view phase);
std::string scan_result_message(const json::Value& scan_id, const ScanReport& report);
// The failure (and busy) form: no cidr and no total.
std::string scan_error_message(const json::Value& scan_id, const std::string& error);

boost::asio::awaitable<void> _handle_scan_request(server::TamvikAgent& agent, server::ConnPtr conn,
                                                  json::Value msg);

// Registers the local_networks_request and scan_network_request handlers.
void install_discovery_handlers(server::TamvikAgent& agent);

}  // namespace tamvik::discovery
