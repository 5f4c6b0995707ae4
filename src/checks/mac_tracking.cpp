#include "checks/mac_tracking.h"

#include <chrono>
#include <map>
#include <set>
#include <stdexcept>

#include "app/log.h"
#include "checks/probes.h"
#include "discovery/local_networks.h"
#include "discovery/named_threads.h"
#include "discovery/scan.h"

namespace tamvik::checks {

namespace {

const json::Value& member(const json::Value& record, const char* key) {
    const json::Value* v = record.get(key);
    if (!v) throw std::runtime_error(std::string("device record has no '") + key + "'");
    return *v;
}

std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// MAC -> address; where one MAC stands at several addresses, the one listed last wins.
std::map<std::string, std::string> by_mac(const discovery::NeighbourTable& table) {
    std::map<std::string, std::string> inverted;
    for (const auto& [address, mac] : table.entries())
        inverted[mac] = address;
    return inverted;
}

}  // namespace

MacTrackingOps real_mac_tracking_ops() {
    MacTrackingOps ops;
    ops.read_table = [] { return discovery::_arp_table(); };
    ops.sweep = [](const std::vector<std::string>& addresses) {
        discovery::run_on_named_threads(
            "mac-sweep", discovery::SCAN_PING_WORKERS, addresses.size(),
            [&](std::size_t i) { check_ping(addresses[i], MAC_SWEEP_PING_TIMEOUT_S); });
    };
    ops.now_s = [] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    };
    return ops;
}

std::vector<std::pair<std::size_t, std::string>> resolve_by_mac(server::TamvikAgent& agent,
                                                                const server::DeviceList& list,
                                                                const MacTrackingOps& ops) {
    std::vector<std::size_t> tracked;
    for (std::size_t i = 0; i < list.size(); ++i)
        if (!json::is_empty(list[i].get("macAddress"))) tracked.push_back(i);
    std::vector<std::pair<std::size_t, std::string>> moves;
    if (tracked.empty()) return moves;

    auto mac_key = [&](std::size_t i) { return upper(json::display_text(list[i].get("macAddress"))); };
    auto address_of = [&](std::size_t i) { return json::display_text(&member(list[i], "ipAddress")); };

    auto macs = by_mac(ops.read_table());
    const double pass_time = ops.now_s();
    std::vector<std::size_t> need_sweep;
    for (std::size_t i : tracked) {
        auto found = macs.find(mac_key(i));
        if (found != macs.end()) {
            if (found->second != address_of(i)) moves.emplace_back(i, found->second);
            continue;
        }
        std::string key = server::device_key(member(list[i], "id"));
        if (agent.last_status(key) != "down") continue;
        auto last = agent.mac_sweep_last(key);
        if (!last || pass_time - *last > server::TamvikAgent::MAC_SWEEP_INTERVAL_S) need_sweep.push_back(i);
    }

    std::set<std::uint32_t> swept;
    for (std::size_t i : need_sweep) {
        // The interval counts from the pass that chose the device, swept or not.
        agent.set_mac_sweep_last(server::device_key(member(list[i], "id")), pass_time);
        auto address = discovery::parse_ipv4(address_of(i));
        if (!address) continue;
        auto net = *discovery::network_of(*address, 24);
        if (!swept.insert(net.address).second) continue;
        log_info("MAC-tracked device %s is down and not in ARP \u2014 sweeping %s",
                 json::display_text(&member(list[i], "name")), net.text());
        std::vector<std::string> targets;
        for (std::uint32_t host = net.address + 1; host < net.broadcast(); ++host)
            targets.push_back(discovery::format_ipv4(host));
        ops.sweep(targets);
    }
    if (swept.empty()) return moves;

    macs = by_mac(ops.read_table());
    for (std::size_t i : need_sweep) {
        auto found = macs.find(mac_key(i));
        if (found != macs.end() && found->second != address_of(i)) moves.emplace_back(i, found->second);
    }
    return moves;
}

}  // namespace tamvik::checks

namespace tamvik::server {

std::vector<std::pair<std::size_t, std::string>> TamvikAgent::_resolve_by_mac(
    std::shared_ptr<const DeviceList> list) {
    return checks::resolve_by_mac(*this, *list, checks::real_mac_tracking_ops());
}

}  // namespace tamvik::server
