// The SNMP v1/v2c device check waiting on the caller's event loop instead of a thread: the
// same request, matching, result and elapsed time as check_snmp.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "checks/probe_result.h"

namespace tamvik::snmp {

boost::asio::awaitable<checks::ProbeResult> check_snmp_async(std::string address, int port,
                                                             std::string community, std::string version,
                                                             std::optional<std::string> oid,
                                                             double timeout_s);

}  // namespace tamvik::snmp
