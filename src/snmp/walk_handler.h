// The server's snmp_walk_request: one task per request, one snmp_walk_result reply.
#pragma once

#include <string>
#include <vector>

#include "server/agent.h"
#include "snmp/snmp_v1v2c.h"

namespace tamvik::snmp {

// The reply: `results` always, `error` only on failure (then `results` is empty).
std::string snmp_walk_result_message(const json::Value& request_id, const std::vector<WalkRow>& rows,
                                     const std::string* error);

boost::asio::awaitable<void> _handle_snmp_walk_request(server::TamvikAgent& agent, server::ConnPtr conn,
                                                       json::Value msg);

// Registers the handler with the agent's dispatch table.
void install_walk_handler(server::TamvikAgent& agent);

}  // namespace tamvik::snmp
