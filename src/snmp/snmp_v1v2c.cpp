#include "snmp/snmp_v1v2c.h"

#include <chrono>
#include <stdexcept>

#include "snmp/ber.h"
#include "snmp/snmp_display.h"
#include "snmp/snmp_exchange.h"
#include "snmp/snmp_messages.h"

namespace tamvik::snmp {

namespace {

using clock = std::chrono::steady_clock;

bool valid_port(int port) {
    return port >= 0 && port <= 65535;
}

bool in_subtree(std::string_view oid, std::string_view base) {
    return oid == base ||
           (oid.size() > base.size() && oid.substr(0, base.size()) == base && oid[base.size()] == '.');
}

}  // namespace

checks::ProbeResult check_snmp(const std::string& address, int port, const std::string& community,
                               const std::string& version, const std::optional<std::string>& oid,
                               double timeout_s) {
    try {
        std::uint32_t id = _snmp_new_request_id();
        Bytes request = _snmp_build_get_request(community, _snmp_wire_version(version),
                                                oid ? std::string_view(*oid) : SNMP_SYS_UPTIME_OID, id);
        const auto started = clock::now();
        if (!valid_port(port)) return checks::ProbeResult::down();
        auto socket = SnmpUdpSocket::open();
        if (!socket) return checks::ProbeResult::down();
        auto peer = _snmp_resolve_ipv4(address, static_cast<std::uint16_t>(port));
        if (!peer) return checks::ProbeResult::down();
        auto reply = _snmp_exchange(*socket, *peer, request, id, timeout_s);
        if (!reply) return checks::ProbeResult::down();
        auto status = _snmp_parse_get_response(*reply);
        if (!status || *status != 0) return checks::ProbeResult::down();
        return checks::ProbeResult::up_after(
            std::chrono::duration<double, std::milli>(clock::now() - started).count());
    } catch (...) {
        // An OID that cannot be encoded, or no memory: either way the device is not shown up.
        return checks::ProbeResult::down();
    }
}

std::vector<WalkRow> snmp_walk_v1v2c(const std::string& address, int port, const std::string& community,
                                     const std::string& version, const std::string& base_oid,
                                     double timeout_s) {
    if (!valid_port(port)) throw std::invalid_argument("port out of range: " + std::to_string(port));
    const int wire_version = _snmp_wire_version(version);
    std::vector<WalkRow> rows;
    const auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(
                                             std::chrono::duration<double>(SNMP_WALK_TIME_BUDGET_S));
    auto socket = SnmpUdpSocket::open();
    if (!socket) return rows;
    std::optional<Ipv4Endpoint> peer;
    std::string current = base_oid;
    while (rows.size() < SNMP_WALK_MAX_RESULTS && clock::now() < deadline) {
        std::uint32_t id = _snmp_new_request_id();
        // Built before the name is resolved, so that a base OID that cannot be encoded is
        // reported even for an address that does not resolve.
        Bytes request = _snmp_build_getnext_request(community, wire_version, current, id);
        if (!peer) {
            peer = _snmp_resolve_ipv4(address, static_cast<std::uint16_t>(port));
            if (!peer) break;
        }
        auto reply = _snmp_exchange(*socket, *peer, request, id, timeout_s);
        if (!reply) break;
        GetNextResponse r = _snmp_parse_getnext_response(*reply);
        if (r.error_status != 0) break;  // SNMPv1's noSuchName at the end of the MIB
        if (!in_subtree(*r.oid, base_oid)) break;
        if (_snmp_is_end_tag(*r.tag)) break;
        DisplayValue shown = _snmp_decode_value(*r.tag, *r.value);
        rows.push_back(WalkRow{*r.oid, std::move(shown.type), std::move(shown.text)});
        current = std::move(*r.oid);
    }
    return rows;
}

std::optional<std::string> _snmp_get_one(const std::string& address, const std::string& community,
                                         const std::string& version, const std::string& oid, double timeout_s,
                                         int port) {
    try {
        std::uint32_t id = _snmp_new_request_id();
        Bytes request = _snmp_build_get_request(community, _snmp_wire_version(version), oid, id);
        if (!valid_port(port)) return std::nullopt;
        auto socket = SnmpUdpSocket::open();
        if (!socket) return std::nullopt;
        auto peer = _snmp_resolve_ipv4(address, static_cast<std::uint16_t>(port));
        if (!peer) return std::nullopt;
        auto reply = _snmp_exchange(*socket, *peer, request, id, timeout_s);
        if (!reply) return std::nullopt;
        GetNextResponse r = _snmp_parse_getnext_response(*reply);
        if (r.error_status != 0 || !r.tag || _snmp_is_end_tag(*r.tag)) return std::nullopt;
        return _snmp_decode_value(*r.tag, r.value.value_or(Bytes())).text;
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace tamvik::snmp
