// Address tracking by MAC address: devices whose MAC now stands at another address in the
// neighbour table, with a sweep of the /24 of a device that is down and not in the table so
// that the table learns where it went.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "discovery/net_parse.h"
#include "server/agent.h"

namespace tamvik::checks {

inline constexpr int MAC_SWEEP_PING_TIMEOUT_S = 1;

// What tracking asks of the system. The defaults are the real ones; tests put fakes in.
struct MacTrackingOps {
    std::function<discovery::NeighbourTable()> read_table;
    // Pings every address once and returns when all pings have ended.
    std::function<void(const std::vector<std::string>& addresses)> sweep;
    std::function<double()> now_s;  // monotonic seconds
};
MacTrackingOps real_mac_tracking_ops();

// The moves (index in `list`, new address): those found in the first table read, in list
// order, then those found after a sweep. Reads and writes the agent's status and sweep
// memories; changes no record. Throws for a record that lacks a field it must read.
std::vector<std::pair<std::size_t, std::string>> resolve_by_mac(server::TamvikAgent& agent,
                                                                const server::DeviceList& list,
                                                                const MacTrackingOps& ops);

}  // namespace tamvik::checks
