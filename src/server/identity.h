// The identity the agent presents: a digest of the machine id and host name.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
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

// The 48-bit number behind the "node:" fallback: the hardware address as first read, or a
// random multicast address when none could be read. Worked out on first use, then fixed.
class FallbackNode {
  public:
    explicit FallbackNode(std::function<std::optional<std::uint64_t>()> read_hardware_address);
    std::uint64_t value();

  private:
    std::function<std::optional<std::uint64_t>()> read_;
    std::once_flag once_;
    std::uint64_t value_ = 0;
};

// The system's raw id with surrounding white space removed, else "node:" and the fallback.
std::string raw_machine_id(const std::optional<std::string>& system_id, FallbackNode& fallback);
// The same from the platform, with one fallback for the whole process.
std::string raw_machine_id();

MachineIdentity machine_identity();

std::string sha256_hex(const std::string& data);

}  // namespace tamvik::server
