// SNMPv3 operations over the user-based security model: the device check, the subtree walk and
// the metric multi-get. Each call blocks (run it on a worker thread), forms its credentials anew,
// discovers the engine itself and keeps nothing afterwards, so any number may run at once, also
// against the same device and user.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "checks/probe_result.h"
#include "snmp/metric_value.h"
#include "snmp/snmp_v1v2c.h"

namespace tamvik::snmp {

inline constexpr double SNMP_V3_CHECK_TIMEOUT_S = 3.0;

// The six inputs as the server sends them (a device's `snmpV3` object or a walk request); each
// may be absent. Keys are pass phrases; they never reach a log.
struct SnmpV3Inputs {
    std::optional<std::string> username;
    std::optional<std::string> security_level;
    std::optional<std::string> auth_protocol;
    std::optional<std::string> auth_key;
    std::optional<std::string> priv_protocol;
    std::optional<std::string> priv_key;
};

// Up on any answer; the elapsed time runs from the start of the call, engine discovery included.
// Never throws.
checks::ProbeResult check_snmp_v3(const std::string& address, int port, const SnmpV3Inputs& inputs,
                                  const std::optional<std::string>& oid,
                                  double timeout_s = SNMP_V3_CHECK_TIMEOUT_S);

// Empty on any failure and when the whole walk outlasts SNMP_WALK_TIME_BUDGET_S + 5 s. Never throws.
std::vector<WalkRow> snmp_walk_v3(const std::string& address, int port, const SnmpV3Inputs& inputs,
                                  const std::string& base_oid);

// One multi-get of every OID, values paired by position; on any failure every value is none.
// Never throws.
std::vector<MetricValue> fetch_snmp_metric_values_v3(const std::string& address, int port,
                                                     const SnmpV3Inputs& inputs,
                                                     const std::vector<std::string>& oids,
                                                     double timeout_s = SNMP_METRIC_FETCH_TIMEOUT_S);

}  // namespace tamvik::snmp
