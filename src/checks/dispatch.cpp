#include "checks/dispatch.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "app/log.h"
#include "checks/probes.h"
#include "server/messages.h"
#include "server/state.h"
#include "snmp/snmp_v1v2c.h"
#include "snmp/snmp_v3.h"
#include "snmp/snmp_v3_inputs.h"
#include "winrm/winrm.h"

namespace tamvik::checks {

using json::Value;

namespace {

// The SNMP v1/v2c check's time-out, not scaled by the profile.
constexpr int SNMP_CHECK_TIMEOUT_S = 3;

int clamp_int(std::int64_t v, int lo, int hi) {
    return static_cast<int>(std::clamp<std::int64_t>(v, lo, hi));
}

int round_half_even(double v) {
    return static_cast<int>(server::round_half_even(v));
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

CheckProfile CheckTarget::profile() const {
    std::int64_t delay = recheck_delay_s.value_or(server::effective_recheck_delay());
    return {ping_timeout_s, recheck_count, clamp_int(delay, 0, 120)};
}

namespace {

// The profile's values as the record holds them; the delay stays open while the record has none.
void read_profile(const Value& device, CheckTarget& target) {
    const Value* check = device.get("check");
    if (json::is_empty(check)) return;
    if (!check->is_object()) throw CheckError("device record has a 'check' that is not an object");

    const Value* t = check->get("pingTimeoutSeconds");
    std::int64_t timeout = DEFAULT_PING_TIMEOUT_S;
    if (!json::is_empty(t)) timeout = json::whole_number(t).value_or(DEFAULT_PING_TIMEOUT_S);
    target.ping_timeout_s = clamp_int(timeout, 1, 30);

    const Value* c = check->get("recheckCount");
    std::int64_t count = DEFAULT_RECHECK_COUNT;
    if (c && !c->is_null()) count = json::whole_number(c).value_or(DEFAULT_RECHECK_COUNT);
    target.recheck_count = clamp_int(count, 0, 5);

    const Value* d = check->get("recheckDelaySeconds");
    if (d && !d->is_null()) target.recheck_delay_s = json::whole_number(d);
}

CheckTarget skip_target(CheckTarget target, const char* warning, const Value& device) {
    target.attempt = format_fields(warning, name_for_warning(device));
    return target;
}

}  // namespace

CheckProfile _device_check_profile(const Value& device) {
    CheckTarget target;
    read_profile(device, target);
    return target.profile();
}

CheckResult from_probe(const ProbeResult& r) {
    if (r.up) return {Status::up, r.elapsed_ms};
    return {Status::down, std::nullopt};
}

CheckTarget plan_check(const Value& device) {
    using Kind = ProbeRequest::Kind;
    const Value& type_v = required(device, "checkType");
    const Value& ip_v = required(device, "ipAddress");
    // Anything but text would be probed as its printed form ("None", "True", JSON).
    if (!ip_v.is_string()) throw CheckError("device record has an 'ipAddress' that is not text");
    CheckTarget target;
    read_profile(device, target);
    const int t = target.ping_timeout_s;

    ProbeRequest call;
    call.address = ip_v.as_string();
    if (!type_v.is_string()) {
        target.attempt = format_fields("Unknown check type '%s' for device %s", json::display_text(&type_v),
                                       name_for_warning(device));
        return target;
    }
    const std::string& type = type_v.as_string();
    if (type == "ping") {
        call.kind = Kind::ping;
        call.timeout_s = t;
    } else if (type == "tcp") {
        if (!has_port(device))
            return skip_target(target, "Device %s (tcp) has no port configured \u2014 skipping", device);
        call.kind = Kind::tcp;
        call.port = port_or_default(device, 0);
        call.timeout_s = tcp_timeout_s(t);
    } else if (type == "http" || type == "https") {
        call.kind = type == "https" ? Kind::https : Kind::http;
        if (has_port(device)) call.http_port = port_or_default(device, 0);
        call.timeout_s = http_timeout_s(t);
    } else if (type == "ssh") {
        const Value* block = device.get("ssh");
        if (json::is_empty(block))
            return skip_target(target, "Device %s (ssh) has no credentials resolved \u2014 skipping", device);
        if (!block->is_object()) throw CheckError("the ssh credentials are not an object");
        call.kind = Kind::ssh;
        call.username = credential(*block, "username", "ssh");
        call.password = credential(*block, "password", "ssh");
        call.port = port_or_default(device, 22);
        call.timeout_s = SSH_TIMEOUT_S;
    } else if (type == "telnet") {
        call.kind = Kind::telnet;
        call.port = port_or_default(device, 23);
        call.timeout_s = TELNET_TIMEOUT_S;
    } else if (type == "snmp") {
        const Value* version = device.get("snmpVersion");
        const Value* oid = device.get("snmpOid");
        if (!json::is_empty(oid)) call.oid = json::display_text(oid);
        if (version && version->is_string() && version->as_string() == "3") {
            const Value* block = device.get("snmpV3");
            if (json::is_empty(block))
                return skip_target(
                    target, "Device %s (snmp v3) has no v3 credentials resolved \u2014 skipping", device);
            if (!block->is_object()) throw CheckError("the snmpV3 credentials are not an object");
            for (const char* key : {"username", "securityLevel"})
                if (!block->get(key))
                    throw CheckError(std::string("the snmpV3 credentials have no '") + key + "'");
            call.kind = Kind::snmp_v3;
            call.port = port_or_default(device, 161);
            call.v3 = std::make_shared<const snmp::SnmpV3Inputs>(snmp::_snmp_v3_inputs(*block));
            call.timeout_s = static_cast<int>(snmp::SNMP_V3_CHECK_TIMEOUT_S);
        } else {
            const Value* community = device.get("snmpCommunity");
            if (json::is_empty(community))
                return skip_target(
                    target, "Device %s (snmp) has no community string resolved \u2014 skipping", device);
            call.kind = Kind::snmp;
            call.port = port_or_default(device, 161);
            call.community = json::display_text(community);
            call.version = json::is_empty(version) ? "2c" : json::display_text(version);
            call.timeout_s = SNMP_CHECK_TIMEOUT_S;
        }
    } else if (type == "wmi") {
        const Value* block = device.get("wmi");
        if (json::is_empty(block))
            return skip_target(target, "Device %s (wmi) has no credentials/config resolved \u2014 skipping",
                               device);
        if (!block->is_object()) throw CheckError("the wmi credentials are not an object");
        call.kind = Kind::wmi;
        call.username = credential(*block, "username", "wmi");
        call.password = credential(*block, "password", "wmi");
        if (!block->get("queryType")) throw CheckError("the wmi credentials have no 'queryType'");
        const Value* service = block->get("serviceName");
        if (!json::is_empty(service) && !service->is_string())
            throw CheckError("the wmi 'serviceName' is not text");
        // The record's port is not the WinRM endpoint's: it has no say here.
        call.wmi = *block;
        call.timeout_s = WMI_TIMEOUT_S;
    } else {
        target.attempt =
            format_fields("Unknown check type '%s' for device %s", type, name_for_warning(device));
        return target;
    }
    target.attempt = std::move(call);
    return target;
}

ProbeResult run_probe_blocking(const ProbeRequest& c) {
    using Kind = ProbeRequest::Kind;
    switch (c.kind) {
        case Kind::ping:
            return check_ping(c.address, c.timeout_s);
        case Kind::tcp:
            return check_tcp(c.address, c.port, c.timeout_s);
        case Kind::telnet:
            return check_telnet(c.address, c.port, c.timeout_s);
        case Kind::http:
        case Kind::https:
            return check_http(c.address, c.http_port, c.timeout_s, c.kind == Kind::https);
        case Kind::ssh:
            return check_ssh(c.address, c.port, c.username, c.password, c.timeout_s);
        case Kind::snmp:
            return snmp::check_snmp(c.address, c.port, c.community, c.version, c.oid, c.timeout_s);
        case Kind::snmp_v3: {
            static const snmp::SnmpV3Inputs none;
            return snmp::check_snmp_v3(c.address, c.port, c.v3 ? *c.v3 : none, c.oid, c.timeout_s);
        }
        case Kind::wmi:
            return check_wmi(c.address, c.username, c.password, c.wmi.get("queryType"),
                             c.wmi.get("serviceName"), c.wmi.get("diskDrive"),
                             c.wmi.get("diskThresholdPercent"), c.wmi.get("customCommand"), c.timeout_s);
    }
    return ProbeResult::down();
}

namespace {
CheckResult attempt_blocking(const CheckTarget& target) {
    if (const auto* warning = std::get_if<std::string>(&target.attempt)) {
        log_warning("%s", *warning);
        return {};
    }
    return from_probe(run_probe_blocking(std::get<ProbeRequest>(target.attempt)));
}
}  // namespace

ProbeCall _probe_call(const ProbeRequest& r) {
    using Kind = ProbeRequest::Kind;
    switch (r.kind) {
        case Kind::ping:
            return {"ping", r.address, std::nullopt, double(r.timeout_s)};
        case Kind::tcp:
            return {"tcp", r.address, r.port, double(r.timeout_s)};
        case Kind::telnet:
            return {"telnet", r.address, r.port, double(r.timeout_s)};
        case Kind::http:
            return {"http", r.address, r.http_port, double(r.timeout_s)};
        case Kind::https:
            return {"https", r.address, r.http_port, double(r.timeout_s)};
        case Kind::ssh:
            return {"ssh", r.address, r.port, double(r.timeout_s)};
        case Kind::snmp:
            return {"snmp", r.address, r.port, double(r.timeout_s)};
        case Kind::snmp_v3:
            return {"snmp v3", r.address, r.port, double(r.timeout_s)};
        case Kind::wmi:
            return {"wmi", r.address, std::nullopt, double(r.timeout_s)};
    }
    return {};
}

CheckResult _run_check_once(const Value& device, const ProbeThrough& through) {
    const CheckTarget target = plan_check(device);
    if (!through) return attempt_blocking(target);
    if (const auto* warning = std::get_if<std::string>(&target.attempt)) {
        log_warning("%s", *warning);
        return {};
    }
    const ProbeRequest& request = std::get<ProbeRequest>(target.attempt);
    return from_probe(through(_probe_call(request), [&request](const ProbeCall& call) {
        ProbeRequest changed = request;
        changed.address = call.address;
        if (call.port) {
            changed.port = *call.port;
            if (request.kind == ProbeRequest::Kind::http || request.kind == ProbeRequest::Kind::https)
                changed.http_port = call.port;
        }
        changed.timeout_s = static_cast<int>(call.timeout_s);
        return run_probe_blocking(changed);
    }));
}

CheckResult run_check(const Value& device) {
    const CheckTarget target = plan_check(device);
    CheckResult result = attempt_blocking(target);
    if (result.status != Status::down) return result;
    CheckProfile profile = target.profile();
    if (profile.recheck_delay_s == 0) return result;
    for (int i = 0; i < profile.recheck_count; ++i) {
        std::this_thread::sleep_for(std::chrono::seconds(profile.recheck_delay_s));
        result = attempt_blocking(target);
        if (result.status != Status::down) return result;
    }
    return result;
}

}  // namespace tamvik::checks
