// The network scan: a ping sweep of one IPv4 range (at most a /22) on its own threads, then a
// probe of every host found (open ports, SNMP identity, reverse name). scan_network blocks for
// the whole scan; run it on a worker thread.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/net_parse.h"

namespace tamvik::discovery {

inline constexpr std::size_t SCAN_MAX_HOSTS = 1024;
inline constexpr std::array<int, 14> SCAN_PORTS = {80,   443,  22,  23,  3389, 9100, 554,
                                                   8080, 8443, 445, 631, 515,  21,   8291};
inline constexpr std::size_t SCAN_PING_WORKERS = 64;
inline constexpr std::size_t SCAN_PROBE_WORKERS = 24;
inline constexpr double SCAN_PORT_TIMEOUT_S = 0.4;
inline constexpr double SCAN_SNMP_TIMEOUT_S = 1.5;
inline constexpr int SCAN_PING_TIMEOUT_S = 1;
inline constexpr std::size_t SCAN_PING_REPORT_STEP = 16;
inline constexpr double SCAN_REPORT_SPACING_S = 0.8;
inline constexpr std::size_t SCAN_DNS_WORKERS = 8;
inline constexpr double SCAN_DNS_WAIT_S = 1.5;
inline constexpr std::string_view _SNMP_SYS_DESCR_OID = "1.3.6.1.2.1.1.1.0";
inline constexpr std::string_view _SNMP_SYS_OBJECT_ID_OID = "1.3.6.1.2.1.1.2.0";
inline constexpr std::string_view _SNMP_SYS_NAME_OID = "1.3.6.1.2.1.1.5.0";

inline constexpr std::string_view SCAN_NOT_LOCAL_TEXT =
    "That range cannot be a local network (loopback, link-local, multicast or reserved).";
// "Range too large — at most 1024 addresses (a /22) per scan."
std::string scan_too_large_text();

// The range to scan, host bits cleared. Throws std::invalid_argument with the text the server
// is shown: the parser's own for a text that is no network, else the two texts above.
Ipv4Network _parse_private_network(std::string_view text);
// Every address of the range but its network and broadcast addresses; both of a /31, the one
// of a /32. Ascending.
std::vector<std::uint32_t> scan_host_list(const Ipv4Network& range);

struct SnmpIdentity {
    std::string sys_descr;
    std::optional<std::string> sys_object_id;
    std::optional<std::string> sys_name;
    bool operator==(const SnmpIdentity&) const = default;
};

struct HostEntry {
    std::string ip;
    std::optional<std::string> mac;
    std::optional<std::string> hostname;
    std::vector<int> ports;
    bool ping = false;
    std::optional<SnmpIdentity> snmp;
};

struct ScanReport {
    std::string cidr;
    std::size_t total = 0;
    std::vector<HostEntry> hosts;  // ascending by address
};

// Called from the scan's threads: (checked, total, found, phase "ping" or "probe").
using ScanProgress = std::function<void(std::size_t, std::size_t, std::size_t, std::string_view)>;

// What a scan asks of the system. The defaults are the real probes; tests put fakes in.
struct ScanProbes {
    std::function<NeighbourTable()> read_table;
    std::function<bool(const std::string&)> ping;
    std::function<std::vector<int>(const std::string&)> probe_ports;
    std::function<std::optional<SnmpIdentity>(const std::string&, const std::string&, const std::string&)>
        snmp_identity;
    std::function<std::optional<std::string>(const std::string&)> reverse_dns;
};
ScanProbes real_scan_probes();

// An empty community skips the SNMP identity; a version other than "1" is asked as v2c.
ScanReport scan_network(const std::string& cidr, const std::string& community, const std::string& version,
                        const ScanProgress& progress, const ScanProbes& probes = real_scan_probes());

// The ports of SCAN_PORTS that accept a TCP connection, in that order; SCAN_PORT_TIMEOUT_S each.
std::vector<int> _probe_ports(const std::string& address);
// sysDescr, then (only when it answered) sysObjectID and sysName. `port` is 161 but for tests.
std::optional<SnmpIdentity> _snmp_identity(const std::string& address, const std::string& community,
                                           const std::string& version, int port = 161);
// The primary name of the address from the system resolver, looked up on the process-wide
// "scan-dns" pool and waited for at most SCAN_DNS_WAIT_S; none when slow, failed, empty or
// equal to the address.
std::optional<std::string> _reverse_dns(const std::string& address);

// Whether a progress report may go out now: at most one per SCAN_REPORT_SPACING_S, except
// reports with checked == total, which always go. Any thread; the first report always goes.
class ProgressGate {
  public:
    bool admit(double now_s, std::size_t checked, std::size_t total);

  private:
    std::atomic<double> last_sent_s_{-1e300};
};

}  // namespace tamvik::discovery
