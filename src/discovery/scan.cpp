#include "discovery/scan.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "app/text.h"
#include "checks/probe_socket.h"
#include "checks/probes.h"
#include "discovery/local_networks.h"
#include "discovery/named_threads.h"
#include "platform/net.h"
#include "snmp/snmp_v1v2c.h"

namespace tamvik::discovery {

namespace {

bool is_not_local(const Ipv4Network& n) {
    if (is_loopback_link_local_or_multicast(n)) return true;
    const Ipv4Network reserved{0xF0000000u, 4};
    if (reserved.contains(n.address) && reserved.contains(n.broadcast())) return true;
    return n.address == 0 && n.prefix == 32;
}

// The resolver's address-to-name query may hang for as long as the resolver likes, so it runs
// on a pool of its own whose threads live with the process; a caller waits only so long.
class DnsPool {
  public:
    static DnsPool& instance() {
        // Never destroyed: its threads may still be inside a look-up while the process ends.
        static DnsPool* pool = new DnsPool();
        return *pool;
    }

    void submit(std::function<void()> job) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(job));
        }
        ready_.notify_one();
    }

  private:
    DnsPool() {
        for (std::size_t n = 0; n < SCAN_DNS_WORKERS; ++n)
            std::thread([this, n] {
                name_this_thread("scan-dns-" + std::to_string(n));
                run();
            }).detach();
    }

    void run() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [this] { return !queue_.empty(); });
                job = std::move(queue_.front());
                queue_.pop_front();
            }
            try {
                job();
            } catch (...) {
                // A look-up that fails gives no name; the pool thread carries on.
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> queue_;
};

std::optional<std::string> reverse_lookup(const std::string& address) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    if (::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) return std::nullopt;
    char host[NI_MAXHOST] = {};
    if (::getnameinfo(reinterpret_cast<const sockaddr*>(&sa), sizeof sa, host, sizeof host, nullptr, 0,
                      NI_NAMEREQD) != 0)
        return std::nullopt;
    return std::string(host);
}

bool port_accepts(const std::string& address, int port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) return false;
    checks::detail::SocketFd fd(platform::open_socket(AF_INET, SOCK_STREAM, 0, true));
    if (!fd.valid()) return false;
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) return true;
    if (!platform::error_is_in_progress(platform::socket_error())) return false;
    const auto limit = std::chrono::milliseconds(static_cast<int>(SCAN_PORT_TIMEOUT_S * 1000));
    if (!checks::detail::wait_ready(fd.get(), POLLOUT, limit)) return false;
    return platform::pending_error(fd.get()) == 0;
}

}  // namespace

std::string scan_too_large_text() {
    return "Range too large \u2014 at most " + std::to_string(SCAN_MAX_HOSTS) +
           " addresses (a /22) per scan.";
}

Ipv4Network _parse_private_network(std::string_view text) {
    std::string range = strip(text);
    auto net = parse_ipv4_network(range);
    if (!net) {
        if (is_ipv6_network(range)) throw std::invalid_argument(std::string(SCAN_NOT_LOCAL_TEXT));
        throw std::invalid_argument("'" + range + "' does not appear to be an IPv4 or IPv6 network");
    }
    if (is_not_local(*net)) throw std::invalid_argument(std::string(SCAN_NOT_LOCAL_TEXT));
    if (net->size() > SCAN_MAX_HOSTS + 2) throw std::invalid_argument(scan_too_large_text());
    return *net;
}

std::vector<std::uint32_t> scan_host_list(const Ipv4Network& range) {
    std::vector<std::uint32_t> hosts;
    std::uint32_t first = range.address, last = range.broadcast();
    if (range.prefix < 31) {
        ++first;
        --last;
    }
    hosts.reserve(last - first + 1);
    for (std::uint64_t a = first; a <= last; ++a)
        hosts.push_back(static_cast<std::uint32_t>(a));
    return hosts;
}

bool ProgressGate::admit(double now_s, std::size_t checked, std::size_t total) {
    if (now_s - last_sent_s_.load() < SCAN_REPORT_SPACING_S && checked != total) return false;
    last_sent_s_.store(now_s);
    return true;
}

std::vector<int> _probe_ports(const std::string& address) {
    std::vector<int> open;
    for (int port : SCAN_PORTS)
        if (port_accepts(address, port)) open.push_back(port);
    return open;
}

std::optional<SnmpIdentity> _snmp_identity(const std::string& address, const std::string& community,
                                           const std::string& version, int port) {
    auto get = [&](std::string_view oid) {
        return snmp::_snmp_get_one(address, community, version, std::string(oid), SCAN_SNMP_TIMEOUT_S, port);
    };
    auto descr = get(_SNMP_SYS_DESCR_OID);
    if (!descr) return std::nullopt;
    SnmpIdentity id;
    id.sys_descr = std::move(*descr);
    id.sys_object_id = get(_SNMP_SYS_OBJECT_ID_OID);
    id.sys_name = get(_SNMP_SYS_NAME_OID);
    return id;
}

std::optional<std::string> _reverse_dns(const std::string& address) {
    struct Slot {
        std::mutex mutex;
        std::condition_variable done_cv;
        bool done = false;
        std::optional<std::string> name;
    };
    // The wait counts from the submission, time spent queueing for a pool thread included.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                               std::chrono::duration<double>(SCAN_DNS_WAIT_S));
    auto slot = std::make_shared<Slot>();
    DnsPool::instance().submit([slot, address] {
        std::optional<std::string> name;
        try {
            name = reverse_lookup(address);
        } catch (...) {
        }
        {
            std::lock_guard lock(slot->mutex);
            slot->name = std::move(name);
            slot->done = true;
        }
        slot->done_cv.notify_all();
    });
    std::unique_lock lock(slot->mutex);
    if (!slot->done_cv.wait_until(lock, deadline, [&] { return slot->done; })) return std::nullopt;
    if (!slot->name || slot->name->empty() || *slot->name == address) return std::nullopt;
    return slot->name;
}

ScanProbes real_scan_probes() {
    ScanProbes p;
    p.read_table = [] { return _arp_table(); };
    p.ping = [](const std::string& a) { return checks::check_ping(a, SCAN_PING_TIMEOUT_S).up; };
    p.probe_ports = [](const std::string& a) { return _probe_ports(a); };
    p.snmp_identity = [](const std::string& a, const std::string& c, const std::string& v) {
        return _snmp_identity(a, c, v);
    };
    p.reverse_dns = [](const std::string& a) { return _reverse_dns(a); };
    return p;
}

ScanReport scan_network(const std::string& cidr, const std::string& community, const std::string& version,
                        const ScanProgress& progress, const ScanProbes& probes) {
    const Ipv4Network range = _parse_private_network(cidr);
    const std::vector<std::uint32_t> hosts = scan_host_list(range);
    const std::size_t total = hosts.size();
    // Read before the sweep: the sweep itself fills the table, and a host that only answered
    // the sweep must not look like one known to the system already.
    const NeighbourTable table = probes.read_table();

    std::mutex lock;
    std::size_t pinged = 0;
    std::map<std::uint32_t, bool> alive;
    run_on_named_threads("scan-ping", SCAN_PING_WORKERS, total, [&](std::size_t i) {
        bool up = probes.ping(format_ipv4(hosts[i]));
        std::size_t checked, found;
        {
            std::lock_guard g(lock);
            ++pinged;
            if (up) alive[hosts[i]] = true;
            checked = pinged;
            found = alive.size();
        }
        if (checked % SCAN_PING_REPORT_STEP == 0 || checked == total) progress(checked, total, found, "ping");
    });

    for (const auto& [address, mac] : table.entries()) {
        auto a = parse_ipv4(address);
        if (a && range.contains(*a)) alive.emplace(*a, false);
    }

    std::vector<std::pair<std::uint32_t, bool>> order(alive.begin(), alive.end());
    std::vector<std::pair<std::uint32_t, HostEntry>> entries;
    entries.reserve(order.size());
    std::size_t probed = 0;
    run_on_named_threads("scan-probe", SCAN_PROBE_WORKERS, order.size(), [&](std::size_t i) {
        HostEntry e;
        e.ip = format_ipv4(order[i].first);
        e.ports = probes.probe_ports(e.ip);
        if (!community.empty()) e.snmp = probes.snmp_identity(e.ip, community, version);
        e.hostname = probes.reverse_dns(e.ip);
        if (const std::string* mac = table.find(e.ip)) e.mac = *mac;
        e.ping = order[i].second;
        std::size_t found;
        {
            std::lock_guard g(lock);
            entries.emplace_back(order[i].first, std::move(e));
            found = ++probed;
        }
        progress(total, total, found, "probe");
    });

    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    ScanReport report;
    report.cidr = range.text();
    report.total = total;
    report.hosts.reserve(entries.size());
    for (auto& [addr, entry] : entries)
        report.hosts.push_back(std::move(entry));
    return report;
}

}  // namespace tamvik::discovery
