// The trap listener's device lookup, kept apart from its socket so it can be tested directly.
#pragma once

#include <string_view>

#include "server/agent.h"

namespace tamvik::snmp {

// The first record whose `ipAddress` is exactly the sender's dotted-decimal text; host names
// never match. Nothing when no record matches.
const json::Value* _trap_device(const server::DeviceList& devices, std::string_view sender);

}  // namespace tamvik::snmp
