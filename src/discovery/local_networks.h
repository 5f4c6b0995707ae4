// The PC's own IPv4 networks and its neighbour table, read from the system's commands, and the
// answer to the server's local_networks_request. The readers block (each command is allowed
// COMMAND_TIMEOUT_S); run them on worker threads. They keep no state and never throw.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "discovery/net_parse.h"
#include "server/agent.h"

namespace tamvik::discovery {

inline constexpr double COMMAND_TIMEOUT_S = 10.0;

// CIDR texts, the network of the primary address first. A listing failure is logged and gives
// the networks found before it.
std::vector<std::string> local_networks();

// The operating system's current IPv4-to-MAC cache; a failure is logged and gives what was
// read before it (nothing when the command did not run).
NeighbourTable _arp_table();

// The source address the system would use towards 8.8.8.8:53, found by connecting a UDP
// socket (which sends nothing); none without such a route.
std::optional<std::string> primary_address();

// Runs one system command and gives its standard output as text; throws std::runtime_error
// when it cannot start or runs past its limit. The exit status is not looked at.
std::u32string run_command_output(const std::vector<std::string>& argv);

// The message text of a failure caught by a request handler.
std::string failure_text(std::exception_ptr e);

std::string local_networks_result_message(const json::Value& request_id,
                                          const std::vector<std::string>& networks, const std::string* error);

boost::asio::awaitable<void> _handle_local_networks_request(server::TamvikAgent& agent, server::ConnPtr conn,
                                                            json::Value msg);

}  // namespace tamvik::discovery
