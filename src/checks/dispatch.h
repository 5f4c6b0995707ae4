// From one device record to one check result: the check profile, the check-type table and
// re-verification of a "down".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

#include "checks/probe_result.h"
#include "server/json.h"
#include "snmp/snmp_v3.h"

namespace tamvik::checks {

struct CheckProfile {
    int ping_timeout_s;   // 1..30
    int recheck_count;    // 0..5
    int recheck_delay_s;  // 0..120
    bool operator==(const CheckProfile&) const = default;
};

enum class Status { none, up, down };

struct CheckResult {
    Status status = Status::none;       // none: the check was not run (a skip)
    std::optional<double> response_ms;  // only with up
};

// A record that cannot be checked at all (a required member missing or unusable).
struct CheckError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

inline constexpr int DEFAULT_PING_TIMEOUT_S = 2;
inline constexpr int DEFAULT_RECHECK_COUNT = 1;

CheckProfile _device_check_profile(const json::Value& device);

// Time-outs of the rows scaled by the ping time-out t (rounded half to even).
int tcp_timeout_s(int ping_timeout_s);
int http_timeout_s(int ping_timeout_s);

// One probe as the check-type table chose it for a device, with everything it needs copied
// out of the record.
struct ProbeRequest {
    enum class Kind { ping, tcp, telnet, http, https, ssh, snmp, snmp_v3, wmi };
    Kind kind = Kind::ping;
    std::string address;
    int port = 0;                  // tcp, telnet, ssh, snmp, snmp_v3
    std::optional<int> http_port;  // http, https: none for the scheme's standard port
    int timeout_s = 0;
    std::string username, password;  // ssh, wmi
    std::string community, version;  // snmp
    std::optional<std::string> oid;  // snmp, snmp_v3
    // snmp_v3; six optional texts, shared rather than held inline by every device's request.
    std::shared_ptr<const snmp::SnmpV3Inputs> v3;
    json::Value wmi;  // wmi: the record's `wmi` block
};

// What every attempt at a device does, read from its record once: a probe, or a warning
// and no result (a row's skip, a type without a row), plus the profile's own values.
struct CheckTarget {
    std::variant<ProbeRequest, std::string> attempt;  // the string: the warning line
    int ping_timeout_s = DEFAULT_PING_TIMEOUT_S;
    int recheck_count = DEFAULT_RECHECK_COUNT;
    // The record's own re-check delay, unclamped; none: the effective re-verify delay at the
    // time of the re-check.
    std::optional<std::int64_t> recheck_delay_s;

    CheckProfile profile() const;
};

// Reads the record through the check-type table. Throws CheckError for a record that cannot
// be checked at all.
CheckTarget plan_check(const json::Value& device);

// The result of a probe as the check reports it.
CheckResult from_probe(const ProbeResult& r);

// Runs the probe on the calling thread. Blocks.
ProbeResult run_probe_blocking(const ProbeRequest& call);

// What a row of the check-type table hands its probe: which probe ("ping", "tcp", "telnet",
// "http", "https", "ssh", "snmp", "snmp v3", "wmi"), the address, the port (none where the row
// uses none) and the time-out.
struct ProbeCall {
    std::string_view probe;
    std::string address;
    std::optional<int> port;
    double timeout_s = 0;
};
// Runs a row's probe for its call. Empty: run it. Tests pass one that records the call.
using ProbeThrough =
    std::function<ProbeResult(const ProbeCall&, const std::function<ProbeResult(const ProbeCall&)>& run)>;

// The row's view of a request.
ProbeCall _probe_call(const ProbeRequest& request);

// One attempt through the check-type table.
CheckResult _run_check_once(const json::Value& device, const ProbeThrough& through = {});

// One attempt, then up to the profile's count of re-checks while it stays "down". Blocks.
CheckResult run_check(const json::Value& device);

// The device's name for log lines: `name`, else its `id`, as text.
std::string device_label(const json::Value& device);

}  // namespace tamvik::checks
