#include "checks/dispatch.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "app/log.h"
#include "checks/probes.h"
#include "server/state.h"
#include "snmp/snmp_v1v2c.h"
#include "snmp/snmp_v3.h"
#include "snmp/snmp_v3_inputs.h"
#include "winrm/winrm.h"

namespace tamvik::checks {

using json::Value;

namespace {

int clamp_int(std::int64_t v, int lo, int hi) {
    return static_cast<int>(std::clamp<std::int64_t>(v, lo, hi));
}

int round_half_even(double v) {
    return static_cast<int>(std::nearbyint(v));
}

const Value& required(const Value& device, const char* key) {
    const Value* v = device.get(key);
    if (!v) throw CheckError(std::string("device record has no '") + key + "'");
    return *v;
}

std::string name_for_warning(const Value& device) {
    return json::display_text(&required(device, "name"));
}

// The record's port, or `fallback` when it is an empty value.
int port_or_default(const Value& device, int fallback) {
    const Value* p = device.get("port");
    auto port = json::port_or(p, fallback);
    if (!port) throw CheckError("device record has an invalid port: " + json::display_text(p));
    return *port;
}

bool has_port(const Value& device) {
    return !json::is_empty(device.get("port"));
}

CheckResult from_probe(const ProbeResult& r) {
    if (r.up) return {Status::up, r.elapsed_ms};
    return {Status::down, std::nullopt};
}

CheckResult skip(const char* warning, const Value& device) {
    log_warning(warning, name_for_warning(device));
    return {};
}

std::string credential(const Value& block, const char* key, const char* row) {
    const Value* v = block.get(key);
    if (!v) throw CheckError(std::string("the ") + row + " credentials have no '" + key + "'");
    if (!v->is_string())
        throw CheckError(std::string("the ") + row + " credential '" + key + "' is not text");
    return v->as_string();
}

}  // namespace

int tcp_timeout_s(int t) {
    return std::max(3, round_half_even(1.5 * t));
}
int http_timeout_s(int t) {
    return std::max(5, round_half_even(2.5 * t));
}

std::string device_label(const Value& device) {
    if (const Value* n = device.get("name")) return json::display_text(n);
    if (const Value* id = device.get("id")) return json::display_text(id);
    return "(unnamed)";
}

CheckProfile _device_check_profile(const Value& device) {
    CheckProfile p{DEFAULT_PING_TIMEOUT_S, DEFAULT_RECHECK_COUNT,
                   static_cast<int>(std::clamp<std::int64_t>(server::effective_recheck_delay(), 0, 120))};
    const Value* check = device.get("check");
    if (json::is_empty(check)) return p;
    if (!check->is_object()) throw CheckError("device record has a 'check' that is not an object");

    const Value* t = check->get("pingTimeoutSeconds");
    std::int64_t timeout = DEFAULT_PING_TIMEOUT_S;
    if (!json::is_empty(t)) timeout = json::whole_number(t).value_or(DEFAULT_PING_TIMEOUT_S);
    p.ping_timeout_s = clamp_int(timeout, 1, 30);

    const Value* c = check->get("recheckCount");
    std::int64_t count = DEFAULT_RECHECK_COUNT;
    if (c && !c->is_null()) count = json::whole_number(c).value_or(DEFAULT_RECHECK_COUNT);
    p.recheck_count = clamp_int(count, 0, 5);

    const Value* d = check->get("recheckDelaySeconds");
    std::int64_t delay = server::effective_recheck_delay();
    if (d && !d->is_null()) delay = json::whole_number(d).value_or(server::effective_recheck_delay());
    p.recheck_delay_s = clamp_int(delay, 0, 120);
    return p;
}

CheckResult _run_check_once(const Value& device, const ProbeThrough& through) {
    const Value& type_v = required(device, "checkType");
    const std::string ip = json::display_text(&required(device, "ipAddress"));
    const CheckProfile profile = _device_check_profile(device);
    const int t = profile.ping_timeout_s;
    auto probe = [&](ProbeCall call, const std::function<ProbeResult(const ProbeCall&)>& run) {
        return from_probe(through ? through(call, run) : run(call));
    };
    auto secs = [](const ProbeCall& c) { return static_cast<int>(c.timeout_s); };

    if (!type_v.is_string()) {
        log_warning("Unknown check type '%s' for device %s", json::display_text(&type_v),
                    name_for_warning(device));
        return {};
    }
    const std::string& type = type_v.as_string();
    if (type == "ping")
        return probe({"ping", ip, std::nullopt, double(t)},
                     [&](auto& c) { return check_ping(c.address, secs(c)); });
    if (type == "tcp") {
        if (!has_port(device)) return skip("Device %s (tcp) has no port configured \u2014 skipping", device);
        return probe({"tcp", ip, port_or_default(device, 0), double(tcp_timeout_s(t))},
                     [&](auto& c) { return check_tcp(c.address, *c.port, secs(c)); });
    }
    if (type == "http" || type == "https") {
        std::optional<int> port;
        if (has_port(device)) port = port_or_default(device, 0);
        const bool https = type == "https";
        return probe({https ? "https" : "http", ip, port, double(http_timeout_s(t))},
                     [&](auto& c) { return check_http(c.address, c.port, secs(c), https); });
    }
    if (type == "ssh") {
        const Value* block = device.get("ssh");
        if (json::is_empty(block))
            return skip("Device %s (ssh) has no credentials resolved \u2014 skipping", device);
        if (!block->is_object()) throw CheckError("the ssh credentials are not an object");
        const std::string& user = credential(*block, "username", "ssh");
        const std::string& password = credential(*block, "password", "ssh");
        return probe({"ssh", ip, port_or_default(device, 22), double(SSH_TIMEOUT_S)},
                     [&](auto& c) { return check_ssh(c.address, *c.port, user, password, secs(c)); });
    }
    if (type == "telnet")
        return probe({"telnet", ip, port_or_default(device, 23), double(TELNET_TIMEOUT_S)},
                     [&](auto& c) { return check_telnet(c.address, *c.port, secs(c)); });
    if (type == "snmp") {
        const Value* version = device.get("snmpVersion");
        const Value* oid = device.get("snmpOid");
        std::optional<std::string> oid_text;
        if (!json::is_empty(oid)) oid_text = json::display_text(oid);
        if (version && version->is_string() && version->as_string() == "3") {
            const Value* block = device.get("snmpV3");
            if (json::is_empty(block))
                return skip("Device %s (snmp v3) has no v3 credentials resolved \u2014 skipping", device);
            if (!block->is_object()) throw CheckError("the snmpV3 credentials are not an object");
            for (const char* key : {"username", "securityLevel"})
                if (!block->get(key))
                    throw CheckError(std::string("the snmpV3 credentials have no '") + key + "'");
            const auto inputs = snmp::_snmp_v3_inputs(*block);
            return probe({"snmp v3", ip, port_or_default(device, 161), snmp::SNMP_V3_CHECK_TIMEOUT_S},
                         [&](auto& c) {
                             return snmp::check_snmp_v3(c.address, *c.port, inputs, oid_text, c.timeout_s);
                         });
        }
        const Value* community = device.get("snmpCommunity");
        if (json::is_empty(community))
            return skip("Device %s (snmp) has no community string resolved \u2014 skipping", device);
        std::string version_text = json::is_empty(version) ? "2c" : json::display_text(version);
        const std::string community_text = json::display_text(community);
        return probe({"snmp", ip, port_or_default(device, 161), 3.0}, [&](auto& c) {
            return snmp::check_snmp(c.address, *c.port, community_text, version_text, oid_text, c.timeout_s);
        });
    }
    if (type == "wmi") {
        const Value* block = device.get("wmi");
        if (json::is_empty(block))
            return skip("Device %s (wmi) has no credentials/config resolved \u2014 skipping", device);
        if (!block->is_object()) throw CheckError("the wmi credentials are not an object");
        const std::string& user = credential(*block, "username", "wmi");
        const std::string& password = credential(*block, "password", "wmi");
        const Value* query = block->get("queryType");
        if (!query) throw CheckError("the wmi credentials have no 'queryType'");
        const Value* service = block->get("serviceName");
        if (!json::is_empty(service) && !service->is_string())
            throw CheckError("the wmi 'serviceName' is not text");
        // The record's port is not the WinRM endpoint's: it has no say here.
        return probe({"wmi", ip, std::nullopt, double(WMI_TIMEOUT_S)}, [&](auto& c) {
            return check_wmi(c.address, user, password, query, service, block->get("diskDrive"),
                             block->get("diskThresholdPercent"), block->get("customCommand"), secs(c));
        });
    }
    log_warning("Unknown check type '%s' for device %s", type, name_for_warning(device));
    return {};
}

CheckResult run_check(const Value& device) {
    CheckResult result = _run_check_once(device);
    if (result.status != Status::down) return result;
    CheckProfile profile = _device_check_profile(device);
    if (profile.recheck_delay_s == 0) return result;
    for (int i = 0; i < profile.recheck_count; ++i) {
        std::this_thread::sleep_for(std::chrono::seconds(profile.recheck_delay_s));
        result = _run_check_once(device);
        if (result.status != Status::down) return result;
    }
    return result;
}

}  // namespace tamvik::checks
