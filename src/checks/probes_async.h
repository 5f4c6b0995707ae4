// The probes that only wait, written to wait on the caller's event loop instead of a thread:
// the same arguments, results and elapsed-time rules as their blocking forms in probes.h.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "checks/probe_result.h"

namespace tamvik::checks {

boost::asio::awaitable<ProbeResult> check_tcp_async(std::string address, int port, int timeout_s);
boost::asio::awaitable<ProbeResult> check_telnet_async(std::string address, int port, int timeout_s);
boost::asio::awaitable<ProbeResult> check_ping_async(std::string address, int timeout_s);

}  // namespace tamvik::checks
