// The scan's logic with the system's probes replaced: which addresses become hosts, what each
// entry carries, the progress reports and their spacing, the thread pools, and the wire form
// of the replies.
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "discovery/local_networks.h"
#include "discovery/named_threads.h"
#include "discovery/scan.h"
#include "discovery/scan_handler.h"

using namespace tamvik::discovery;
namespace json = tamvik::json;

namespace {

std::string thread_name() {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

struct Report {
    std::size_t checked, total, found;
    std::string phase;
};

// Fake probes that remember which threads ran them. Like the system's, the neighbour table
// learns the MAC of every address the sweep pings that has one in `learnt_by_ping`.
struct Lab {
    std::set<std::string> answering;
    NeighbourTable table;
    std::map<std::string, std::string> learnt_by_ping;
    std::mutex mutex;
    std::set<std::string> ping_threads, probe_threads, snmp_asked;
    std::vector<Report> reports;
    std::atomic<int> table_reads{0};

    ScanProbes probes() {
        ScanProbes p;
        p.read_table = [this] {
            ++table_reads;
            std::lock_guard g(mutex);
            return table;
        };
        p.ping = [this](const std::string& a) {
            std::lock_guard g(mutex);
            ping_threads.insert(thread_name());
            if (auto it = learnt_by_ping.find(a); it != learnt_by_ping.end()) table.set(a, it->second);
            return answering.count(a) > 0;
        };
        p.probe_ports = [this](const std::string& a) {
            std::lock_guard g(mutex);
            probe_threads.insert(thread_name());
            return a.ends_with(".2") ? std::vector<int>{80, 443, 22} : std::vector<int>{};
        };
        p.snmp_identity = [this](const std::string& a, const std::string& community,
                                 const std::string& version) {
            std::lock_guard g(mutex);
            snmp_asked.insert(a + " " + community + " " + version);
            return a.ends_with(".4")
                       ? std::optional<SnmpIdentity>(SnmpIdentity{"Linux box", "1.3.6.1.4.1.8072", {}})
                       : std::nullopt;
        };
        p.reverse_dns = [](const std::string& a) {
            return a.ends_with(".5") ? std::optional<std::string>("printer.lan") : std::nullopt;
        };
        return p;
    }

    ScanProgress progress() {
        return [this](std::size_t checked, std::size_t total, std::size_t found, std::string_view phase) {
            std::lock_guard g(mutex);
            reports.push_back({checked, total, found, std::string(phase)});
        };
    }
};

}  // namespace

TEST(Scan, HostsFromTheSweepAndTheTableReadBeforeIt) {
    Lab lab;
    lab.answering = {"10.9.8.2", "10.9.8.4", "10.9.8.5", "10.9.8.200"};
    // .3 ignores ping; .4 answers and .6 ignores ping, and the sweep itself teaches the table
    // both their MACs, so a table read after the sweep would give .4 a MAC and .6 an entry; the
    // network and broadcast addresses of the range count too; .1.7 lies outside it,
    // "10.9.8.07" does not parse.
    lab.learnt_by_ping = {{"10.9.8.4", "02:00:00:00:00:04"}, {"10.9.8.6", "02:00:00:00:00:06"}};
    lab.table.set("10.9.8.3", "02:00:00:00:00:03");
    lab.table.set("10.9.8.200", "02:00:00:00:00:c8");
    lab.table.set("10.9.8.0", "02:00:00:00:00:00");
    lab.table.set("10.9.8.255", "02:00:00:00:00:ff");
    lab.table.set("10.9.1.7", "02:00:00:00:01:07");
    lab.table.set("10.9.8.07", "02:00:00:00:00:07");

    ScanReport r = scan_network(" 10.9.8.99/24", "public", "3", lab.progress(), lab.probes());

    EXPECT_EQ(r.cidr, "10.9.8.0/24");
    EXPECT_EQ(r.total, 254u);
    EXPECT_EQ(lab.table_reads, 1);
    struct Want {
        const char* ip;
        std::optional<std::string> mac;
        bool ping;
    } want[] = {{"10.9.8.0", "02:00:00:00:00:00", false},  {"10.9.8.2", std::nullopt, true},
                {"10.9.8.3", "02:00:00:00:00:03", false},  {"10.9.8.4", std::nullopt, true},
                {"10.9.8.5", std::nullopt, true},          {"10.9.8.200", "02:00:00:00:00:c8", true},
                {"10.9.8.255", "02:00:00:00:00:ff", false}};
    ASSERT_EQ(r.hosts.size(), std::size(want));
    for (std::size_t i = 0; i < r.hosts.size(); ++i) {
        EXPECT_EQ(r.hosts[i].ip, want[i].ip);
        EXPECT_EQ(r.hosts[i].mac, want[i].mac) << want[i].ip;
        EXPECT_EQ(r.hosts[i].ping, want[i].ping) << want[i].ip;
    }
    EXPECT_EQ(r.hosts[1].ports, (std::vector<int>{80, 443, 22}));
    EXPECT_EQ(r.hosts[3].snmp, (SnmpIdentity{"Linux box", "1.3.6.1.4.1.8072", std::nullopt}));
    EXPECT_FALSE(r.hosts[2].snmp);
    EXPECT_EQ(r.hosts[4].hostname, "printer.lan");
    EXPECT_FALSE(r.hosts[1].hostname);
    // The community and version go to the identity query as given.
    EXPECT_TRUE(lab.snmp_asked.count("10.9.8.4 public 3"));
    EXPECT_EQ(lab.snmp_asked.size(), r.hosts.size());

    // Pools: threads named by phase, 64 for the sweep at most, one per host at most for probes.
    EXPECT_LE(lab.ping_threads.size(), SCAN_PING_WORKERS);
    EXPECT_LE(lab.probe_threads.size(), r.hosts.size());
    for (const auto& n : lab.ping_threads)
        EXPECT_TRUE(n.starts_with("scan-ping")) << n;
    for (const auto& n : lab.probe_threads)
        EXPECT_TRUE(n.starts_with("scan-probe")) << n;
}

namespace {

// Holds every caller until `want` of them are inside at once (or `limit` has passed), and
// remembers the most that ever were: a pool smaller than `want` shows as a smaller peak, one
// larger as a larger one.
class Rendezvous {
  public:
    explicit Rendezvous(std::size_t want, std::chrono::seconds limit = std::chrono::seconds(20))
        : want_(want), deadline_(std::chrono::steady_clock::now() + limit) {}
    void enter() {
        std::unique_lock lock(mutex_);
        peak_ = std::max(peak_, ++inside_);
        if (inside_ >= want_) met_ = true;
        cv_.notify_all();
        cv_.wait_until(lock, deadline_, [&] { return met_; });
        --inside_;
    }
    std::size_t peak() {
        std::lock_guard lock(mutex_);
        return peak_;
    }

  private:
    std::size_t want_;
    std::chrono::steady_clock::time_point deadline_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::size_t inside_ = 0, peak_ = 0;
    bool met_ = false;
};

}  // namespace

TEST(Scan, SixtyFourPingsAtOnceThenTwentyFourProbesAtOnce) {
    Lab lab;
    for (int i = 1; i <= 100; ++i)
        lab.answering.insert("10.9.8." + std::to_string(i));
    Rendezvous pings(SCAN_PING_WORKERS), probes(SCAN_PROBE_WORKERS);
    std::atomic<bool> ping_after_probe{false}, probe_during_sweep{false};
    std::atomic<int> pings_running{0};
    ScanProbes p = lab.probes();
    p.ping = [&, ping = p.ping](const std::string& a) {
        ++pings_running;
        pings.enter();
        bool up = ping(a);
        --pings_running;
        if (probes.peak() > 0) ping_after_probe = true;
        return up;
    };
    p.probe_ports = [&, probe_ports = p.probe_ports](const std::string& a) {
        if (pings_running > 0) probe_during_sweep = true;
        probes.enter();
        return probe_ports(a);
    };
    ScanReport r = scan_network("10.9.8.0/24", "", "2c", lab.progress(), p);

    EXPECT_EQ(r.hosts.size(), 100u);
    EXPECT_EQ(pings.peak(), SCAN_PING_WORKERS) << "pings running at once";
    EXPECT_EQ(probes.peak(), SCAN_PROBE_WORKERS) << "probes running at once";
    EXPECT_EQ(lab.ping_threads.size(), SCAN_PING_WORKERS);
    EXPECT_EQ(lab.probe_threads.size(), SCAN_PROBE_WORKERS);
    EXPECT_FALSE(ping_after_probe) << "the probe phase starts once the sweep has ended";
    EXPECT_FALSE(probe_during_sweep);
}

TEST(Scan, ReportsEverySixteenthPingTheLastPingAndEveryProbe) {
    Lab lab;
    lab.answering = {"10.9.8.2", "10.9.8.4"};
    scan_network("10.9.8.0/24", "", "2c", lab.progress(), lab.probes());
    std::vector<Report> pings, probes;
    for (const auto& r : lab.reports)
        (r.phase == "ping" ? pings : probes).push_back(r);
    ASSERT_EQ(pings.size(), 254u / 16 + 1);
    std::vector<std::size_t> checked;
    for (const auto& p : pings) {
        EXPECT_EQ(p.total, 254u);
        checked.push_back(p.checked);
    }
    std::sort(checked.begin(), checked.end());
    EXPECT_EQ(checked.front(), 16u);
    EXPECT_EQ(checked.back(), 254u);
    for (std::size_t i = 0; i + 1 < checked.size(); ++i)
        EXPECT_EQ(checked[i], 16 * (i + 1));
    auto last = std::find_if(pings.begin(), pings.end(), [](const Report& r) { return r.checked == 254; });
    EXPECT_EQ(last->found, 2u);
    ASSERT_EQ(probes.size(), 2u);
    for (const auto& p : probes)
        EXPECT_EQ(p.checked, 254u);
    EXPECT_EQ(probes[0].found + probes[1].found, 3u);
    EXPECT_TRUE(lab.snmp_asked.empty()) << "an empty community asks no identity";
}

TEST(Scan, NoHostAliveSendsOnlyThePingReports) {
    Lab lab;
    ScanReport r = scan_network("10.9.8.128/28", "public", "2c", lab.progress(), lab.probes());
    EXPECT_TRUE(r.hosts.empty());
    ASSERT_EQ(lab.reports.size(), 1u);
    EXPECT_EQ(lab.reports[0].checked, 14u);
    EXPECT_EQ(lab.reports[0].phase, "ping");
    EXPECT_EQ(lab.reports[0].found, 0u);
}

TEST(Scan, AnInvalidRangeFailsBeforeAnythingIsRead) {
    Lab lab;
    EXPECT_THROW(scan_network("10.0.0.0/8", "", "2c", lab.progress(), lab.probes()), std::invalid_argument);
    EXPECT_EQ(lab.table_reads, 0);
    EXPECT_TRUE(lab.reports.empty());
}

TEST(ProgressGate, SpacesReportsButNeverHoldsBackAFinalOne) {
    ProgressGate gate;
    struct Step {
        double now;
        std::size_t checked;
        bool admitted;
    } steps[] = {{100.0, 16, true},  {100.5, 32, false}, {100.79, 48, false}, {100.85, 64, true},
                 {101.0, 254, true}, {101.1, 254, true}, {101.2, 80, false},  {101.95, 96, true}};
    for (const auto& s : steps)
        EXPECT_EQ(gate.admit(s.now, s.checked, 254), s.admitted) << s.now;
}

TEST(NamedThreads, EveryIndexOnceAndTheFirstFailureRethrownAfterAllEnd) {
    std::vector<std::atomic<int>> seen(300);
    std::set<std::string> names;
    std::mutex m;
    run_on_named_threads("mac-sweep", 64, seen.size(), [&](std::size_t i) {
        ++seen[i];
        std::lock_guard g(m);
        names.insert(thread_name());
    });
    EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](const auto& n) { return n == 1; }));
    EXPECT_LE(names.size(), 64u);
    EXPECT_FALSE(names.empty());
    for (const auto& n : names)
        EXPECT_TRUE(n.starts_with("mac-sweep-")) << n;

    std::atomic<int> running{0}, after_failure{0};
    try {
        run_on_named_threads("t", 4, 1000, [&](std::size_t i) {
            ++running;
            if (i == 10) throw std::runtime_error("job 10 failed");
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (i > 200) ++after_failure;
            --running;
        });
        ADD_FAILURE() << "the failure was swallowed";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "job 10 failed");
    }
    EXPECT_EQ(running, 1) << "every other job had ended before the call returned";
    EXPECT_EQ(after_failure, 0) << "no new jobs are handed out after a failure";
}

TEST(Messages, ScanRepliesAndProgressInWireForm) {
    ScanReport r;
    r.cidr = "10.9.8.0/24";
    r.total = 254;
    HostEntry a;
    a.ip = "10.9.8.2";
    a.ports = {80, 443, 22};
    a.ping = true;
    HostEntry b;
    b.ip = "10.9.8.4";
    b.mac = "02:00:00:00:00:04";
    b.hostname = "box";
    b.snmp = SnmpIdentity{"Linux \u00e9", "1.3.6.1.4.1.8072.3.2.10", std::nullopt};
    r.hosts = {a, b};
    EXPECT_EQ(
        scan_result_message(json::Value(7), r),
        "{\"type\": \"scan_result\", \"scanId\": 7, \"cidr\": \"10.9.8.0/24\", \"total\": 254, \"hosts\": ["
        "{\"ip\": \"10.9.8.2\", \"mac\": null, \"hostname\": null, \"ports\": [80, 443, 22], \"ping\": true, "
        "\"snmp\": null}, "
        "{\"ip\": \"10.9.8.4\", \"mac\": \"02:00:00:00:00:04\", \"hostname\": \"box\", \"ports\": [], "
        "\"ping\": false, \"snmp\": {\"sysDescr\": \"Linux \\u00e9\", \"sysObjectId\": "
        "\"1.3.6.1.4.1.8072.3.2.10\", \"sysName\": null}}]}");
    EXPECT_EQ(
        scan_error_message(json::Value(), std::string(SCAN_BUSY_TEXT)),
        "{\"type\": \"scan_result\", \"scanId\": null, \"hosts\": [], \"error\": \"A scan is already running "
        "on this agent \\u2014 wait for it to finish.\"}");
    EXPECT_EQ(
        scan_progress_message(json::Value("s-1"), 16, 254, 3, "ping"),
        "{\"type\": \"scan_progress\", \"scanId\": \"s-1\", \"checked\": 16, \"total\": 254, \"found\": 3, "
        "\"phase\": \"ping\"}");
    std::string err = "boom";
    EXPECT_EQ(local_networks_result_message(json::Value(), {"10.0.0.0/24"}, nullptr),
              "{\"type\": \"local_networks_result\", \"requestId\": null, \"networks\": [\"10.0.0.0/24\"]}");
    EXPECT_EQ(
        local_networks_result_message(json::Value("r"), {"10.0.0.0/24"}, &err),
        "{\"type\": \"local_networks_result\", \"requestId\": \"r\", \"networks\": [], \"error\": \"boom\"}");
}
