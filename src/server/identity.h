// The identity the agent presents: a digest of the machine id and host name.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace tamvik::server {

struct MachineIdentity {
    std::string machine_id;  // 32 lower-case hex digits
    std::string hostname;    // at most 80 characters
};

// Pure part: the raw id (already with its fallback) and the system host name.
MachineIdentity compute_identity(const std::string& raw_id, const std::string& system_hostname);

// Raw id from the platform, falling back to "node:" and the hardware address (or a random
// 48-bit multicast address chosen once per process).
std::string raw_machine_id();

MachineIdentity machine_identity();

std::string sha256_hex(const std::string& data);

}  // namespace tamvik::server
