// SNMPv3 operations over the user-based security model: the device check, the subtree walk and
// the metric multi-get. Each call blocks (run it on a worker thread), forms its credentials anew,
// discovers the engine itself and keeps nothing afterwards, so any number may run at once, also
// against the same device and user.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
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

// The credentials one call uses, formed from the inputs: authentication only when the level is
// not "noAuthNoPriv" and a key is given, privacy only on "authPriv" with a key. Protocol names go
// through unchanged; the client decides whether it knows them.
struct SnmpV3Secret {
    std::string key;
    std::optional<std::string> protocol;

    bool operator==(const SnmpV3Secret&) const = default;
};
struct SnmpV3Credentials {
    std::optional<std::string> username;
    std::optional<SnmpV3Secret> auth;
    std::optional<SnmpV3Secret> priv;

    bool operator==(const SnmpV3Credentials&) const = default;
};

SnmpV3Credentials _snmp_v3_credentials(const SnmpV3Inputs& inputs);

// A value as the client hands it over: octets, a boolean, an integer (its decimal text, since a
// device may send more than 64 bits), text, or another kind with its name and text form.
struct SnmpV3Octets {
    std::string bytes;
};
struct SnmpV3Integer {
    std::string decimal;
};
struct SnmpV3OtherValue {
    std::string kind;
    std::string text;
};
using SnmpV3Value = std::variant<SnmpV3Octets, bool, SnmpV3Integer, std::string, SnmpV3OtherValue>;

// The client's value for one varbind: OCTET STRING as octets, INTEGER as an integer, an OID as
// its dotted text, every other type as a kind named like the v1/v2c type names with the v1/v2c
// display text. Exception values give nothing. Throws SnmpTruncated for a broken OID value.
std::optional<SnmpV3Value> _snmp_v3_value(std::uint8_t tag, std::string_view bytes);

// Digits, then one or more groups of a dot and digits, and nothing else.
bool _snmp_oid_like(std::string_view text);

struct SnmpV3Display {
    std::string type;
    std::string text;

    bool operator==(const SnmpV3Display&) const = default;
};

// (type name, display text) of one value.
SnmpV3Display _format_snmp_v3_value(const SnmpV3Value& value);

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
