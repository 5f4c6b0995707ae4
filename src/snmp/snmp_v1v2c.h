// SNMP v1 and v2c operations: the device check, the subtree walk and the single GET. Each call
// blocks (run it on a worker thread), owns one UDP socket for its whole life and shares
// nothing, so any number may run at once.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "checks/probe_result.h"

namespace tamvik::snmp {

inline constexpr std::string_view SNMP_SYS_UPTIME_OID = "1.3.6.1.2.1.1.3.0";
inline constexpr std::size_t SNMP_WALK_MAX_RESULTS = 400;
inline constexpr double SNMP_WALK_TIME_BUDGET_S = 15.0;
inline constexpr int SNMP_DEFAULT_PORT = 161;
inline constexpr double SNMP_DEFAULT_TIMEOUT_S = 3.0;

struct WalkRow {
    std::string oid;
    std::string type;
    std::string value;

    bool operator==(const WalkRow&) const = default;
};

// Up exactly when the device answers the GET with error status 0 (an exception value in the
// varbind still counts as up). Without `oid` it asks for sysUpTime.0; an OID text that cannot
// be encoded (the empty text included) is simply down. Never throws.
checks::ProbeResult check_snmp(const std::string& address, int port, const std::string& community,
                               const std::string& version, const std::optional<std::string>& oid,
                               double timeout_s = SNMP_DEFAULT_TIMEOUT_S);

// GETNEXT chain under `base_oid`, at most SNMP_WALK_MAX_RESULTS rows, new requests only within
// SNMP_WALK_TIME_BUDGET_S. Silence, socket failures and an unresolvable address end it quietly
// with the rows so far. Throws (SnmpError, std::invalid_argument) for a base OID that cannot be
// encoded, a port outside 0..65535 and a reply that does not parse; the message text is what the
// walk request reports.
std::vector<WalkRow> snmp_walk_v1v2c(const std::string& address, int port, const std::string& community,
                                     const std::string& version, const std::string& base_oid,
                                     double timeout_s = SNMP_DEFAULT_TIMEOUT_S);

// The display text of one value, or nothing on any failure, an error status or an exception
// value. The device is always asked on port 161; `port` exists for test peers.
std::optional<std::string> _snmp_get_one(const std::string& address, const std::string& community,
                                         const std::string& version, const std::string& oid, double timeout_s,
                                         int port = SNMP_DEFAULT_PORT);

}  // namespace tamvik::snmp
