#include "snmp/metrics_fetch.h"

#include <algorithm>

#include "snmp/ber.h"
#include "snmp/snmp_display.h"
#include "snmp/snmp_exchange.h"
#include "snmp/snmp_messages.h"

namespace tamvik::snmp {

std::map<std::string, std::optional<std::string>> _fetch_snmp_batch_v1v2c(
    const std::string& address, int port, const std::string& community, int wire_version,
    const std::vector<std::string>& oids, double timeout_s) {
    std::map<std::string, std::optional<std::string>> values;
    std::vector<std::string> remaining = oids;
    try {
        auto socket = SnmpUdpSocket::open();
        auto peer = port >= 0 && port <= 65535 ? _snmp_resolve_ipv4(address, static_cast<std::uint16_t>(port))
                                               : std::nullopt;
        std::size_t requests = 0;
        while (socket && peer && !remaining.empty() && requests <= oids.size()) {
            ++requests;
            std::uint32_t id = _snmp_new_request_id();
            Bytes request = _snmp_build_multi_get_request(community, wire_version, remaining, id);
            auto reply = _snmp_exchange(*socket, *peer, request, id, timeout_s);
            if (!reply) break;
            MultiGetResponse r = _snmp_parse_multi_get_response(*reply);
            if (r.error_status == 0) {
                // One by one, so that a value that cannot be displayed keeps the ones before it.
                for (const VarbindRecord& v : r.varbinds) {
                    std::optional<std::string> shown;
                    if (v.tag) shown = _snmp_decode_value(*v.tag, v.value.value_or(Bytes())).text;
                    values.insert_or_assign(v.oid, std::move(shown));
                }
                break;
            }
            if (r.error_index < 1 || r.error_index > static_cast<std::int64_t>(remaining.size())) break;
            // The rejected OID goes; the varbinds of a rejected reply are never used.
            auto rejected = remaining.begin() + (r.error_index - 1);
            values.insert_or_assign(*rejected, std::nullopt);
            remaining.erase(rejected);
        }
    } catch (...) {
        // An OID that cannot be encoded or a reply that does not parse ends the batch; what the
        // earlier replies gave stays.
    }
    for (const std::string& oid : remaining)
        values.try_emplace(oid, std::nullopt);
    return values;
}

std::vector<MetricValue> fetch_snmp_metric_values_v1v2c(const std::string& address, int port,
                                                        const std::string& community,
                                                        const std::string& version,
                                                        const std::vector<std::string>& oids,
                                                        double timeout_s) {
    const int wire_version = _snmp_wire_version(version);
    std::map<std::string, std::optional<std::string>> merged;
    // Strictly one batch after another: a device is never sent two requests at once.
    for (std::size_t start = 0; start < oids.size(); start += SNMP_METRICS_BATCH_SIZE) {
        std::size_t end = std::min(oids.size(), start + SNMP_METRICS_BATCH_SIZE);
        std::vector<std::string> batch(oids.begin() + start, oids.begin() + end);
        for (auto& [oid, value] :
             _fetch_snmp_batch_v1v2c(address, port, community, wire_version, batch, timeout_s))
            merged.insert_or_assign(oid, std::move(value));
    }
    std::vector<MetricValue> out;
    out.reserve(oids.size());
    for (const std::string& oid : oids) {
        auto it = merged.find(oid);
        out.push_back(MetricValue{oid, it == merged.end() ? std::nullopt : it->second});
    }
    return out;
}

}  // namespace tamvik::snmp
