// Address tracking by MAC with the neighbour table, the sweep and the clock replaced: who is
// moved, who is swept and when, and what is logged.
#include <gtest/gtest.h>

#include <boost/asio/ssl/context.hpp>
#include <string>
#include <vector>

#include "app/log.h"
#include "checks/mac_tracking.h"

using namespace tamvik;
using discovery::NeighbourTable;

namespace {

using Moves = std::vector<std::pair<std::size_t, std::string>>;

class MacTracking : public ::testing::Test {
  protected:
    void SetUp() override { enable_logging(); }

    // Table reads give these in turn (the last one again once they run out).
    std::vector<NeighbourTable> tables{NeighbourTable()};
    int reads = 0;
    std::vector<std::string> sweeps;  // "first-last" of each sweep, in order
    std::size_t swept_addresses = 0;
    double now = 10000.0;

    checks::MacTrackingOps ops() {
        checks::MacTrackingOps o;
        o.read_table = [this] {
            auto t = tables[std::min<std::size_t>(reads, tables.size() - 1)];
            ++reads;
            return t;
        };
        o.sweep = [this](const std::vector<std::string>& addresses) {
            sweeps.push_back(addresses.front() + "-" + addresses.back());
            swept_addresses += addresses.size();
        };
        o.now_s = [this] { return now; };
        return o;
    }

    Moves resolve(const server::DeviceList& list, std::string* log = nullptr) {
        ::testing::internal::CaptureStderr();
        Moves m;
        try {
            m = checks::resolve_by_mac(agent, list, ops());
        } catch (...) {
            std::string out = ::testing::internal::GetCapturedStderr();
            if (log) *log = out;
            throw;
        }
        std::string out = ::testing::internal::GetCapturedStderr();
        if (log) *log = out;
        return m;
    }

    static json::Value device(json::Value id, const char* ip, json::Value mac, const char* name = "dev") {
        json::Object o =
            json::object({{"id", id}, {"ipAddress", ip}, {"checkType", "ping"}, {"macAddress", mac}});
        if (name) o.set("name", json::Value(name));
        return o;
    }

    static NeighbourTable table(std::initializer_list<std::pair<const char*, const char*>> entries) {
        NeighbourTable t;
        for (auto [a, m] : entries)
            t.set(a, m);
        return t;
    }

    void down(const json::Value& id) { agent.record_status(server::device_key(id), "down"); }

    static std::size_t count(const std::string& text, const std::string& what) {
        std::size_t n = 0;
        for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
            ++n;
        return n;
    }

    boost::asio::ssl::context tls{boost::asio::ssl::context::tls_client};
    server::TamvikAgent agent{tls, "token"};
};

}  // namespace

TEST_F(MacTracking, WithoutTrackedDevicesNothingIsRead) {
    server::DeviceList list = {device(1, "10.0.0.1", ""), device(2, "10.0.0.2", json::Value())};
    down(1);
    EXPECT_TRUE(resolve(list).empty());
    EXPECT_EQ(reads, 0);
    EXPECT_TRUE(sweeps.empty());
}

TEST_F(MacTracking, MovesFromTheFirstTableRead) {
    tables = {table({{"10.0.0.7", "AA:BB:CC:DD:EE:0F"},
                     {"10.0.0.5", "AA:BB:CC:DD:EE:01"},
                     {"10.0.0.9", "AA:BB:CC:DD:EE:01"},
                     {"10.0.0.3", "AA:BB:CC:DD:EE:03"},
                     {"10.0.0.4", "AA:BB:CC:DD:EE:04"}})};
    server::DeviceList list = {
        device(1, "10.0.0.1", "aa:bb:cc:dd:ee:0f"),    // case does not matter
        device(2, "10.0.0.5", "AA:BB:CC:DD:EE:01"),    // the address listed last wins
        device(3, "10.0.0.3", "AA:BB:CC:DD:EE:03"),    // at its own address
        device(4, "10.0.0.1", "aa-bb-cc-dd-ee-04"),    // dashes never match
        device(5, "10.0.0.1", " AA:BB:CC:DD:EE:04 "),  // nor blanks around it
    };
    down(3);
    EXPECT_EQ(resolve(list), (Moves{{0, "10.0.0.7"}, {1, "10.0.0.9"}}));
    EXPECT_EQ(reads, 1);
    EXPECT_TRUE(sweeps.empty());
}

TEST_F(MacTracking, OnlyADownDeviceMissingFromTheTableIsSweptAndOnlyWhenDue) {
    server::DeviceList list = {device("up", "10.1.0.1", "02:00:00:00:00:01"),
                               device("new", "10.2.0.1", "02:00:00:00:00:02"),
                               device("down", "10.3.0.1", "02:00:00:00:00:03")};
    agent.record_status(server::device_key("up"), "up");
    down("down");
    struct Step {
        double now;
        bool swept;
    } steps[] = {{10000.0, true}, {10200.0, false}, {10300.0, false}, {10301.0, true}, {10500.0, false}};
    for (const auto& s : steps) {
        now = s.now;
        sweeps.clear();
        reads = 0;
        std::string log;
        EXPECT_TRUE(resolve(list, &log).empty());
        EXPECT_EQ(sweeps,
                  s.swept ? std::vector<std::string>{"10.3.0.1-10.3.0.254"} : std::vector<std::string>{})
            << s.now;
        EXPECT_EQ(count(log, "MAC-tracked device dev is down and not in ARP \u2014 sweeping 10.3.0.0/24"),
                  s.swept ? 1u : 0u)
            << log;
        // The table is read again only after a sweep.
        EXPECT_EQ(reads, s.swept ? 2 : 1) << s.now;
    }
    EXPECT_EQ(swept_addresses, 2u * 254);
}

TEST_F(MacTracking, OneSweepPerNetworkNetworksInOrderAndEveryChosenDeviceLookedUpAgain) {
    tables = {NeighbourTable(), table({{"10.5.5.77", "02:00:00:00:00:0A"},
                                       {"10.5.5.20", "02:00:00:00:00:0B"},
                                       {"10.6.6.9", "02:00:00:00:00:0C"},
                                       {"10.5.5.30", "02:00:00:00:00:0D"}})};
    server::DeviceList list = {
        device("a", "10.5.5.10", "02:00:00:00:00:0a", "alpha"),
        device("b", "10.5.5.20", "02:00:00:00:00:0b", "beta"),  // found again at its own address
        device("c", "10.6.6.10", "02:00:00:00:00:0c", "gamma"),
        device("d", "printer.lan", "02:00:00:00:00:0d", "delta"),  // a name: no sweep of its own
        device("e", "10.5.5.40", "02:00:00:00:00:0e", "eps"),      // still missing afterwards
    };
    for (const char* id : {"a", "b", "c", "d", "e"})
        down(id);
    std::string log;
    EXPECT_EQ(resolve(list, &log), (Moves{{0, "10.5.5.77"}, {2, "10.6.6.9"}, {3, "10.5.5.30"}}));
    EXPECT_EQ(sweeps, (std::vector<std::string>{"10.5.5.1-10.5.5.254", "10.6.6.1-10.6.6.254"}));
    EXPECT_EQ(count(log, "is down and not in ARP"), 2u) << log;
    EXPECT_EQ(count(log, "MAC-tracked device alpha is down and not in ARP \u2014 sweeping 10.5.5.0/24"), 1u);
    EXPECT_EQ(count(log, "MAC-tracked device gamma is down and not in ARP \u2014 sweeping 10.6.6.0/24"), 1u);
    for (const char* id : {"a", "b", "c", "d", "e"})
        EXPECT_EQ(agent.mac_sweep_last(server::device_key(id)), now) << id;
}

TEST_F(MacTracking, AHostNameAloneSweepsNothingButItsTimeIsSet) {
    server::DeviceList list = {device(9, "printer.lan", "02:00:00:00:00:09"),
                               device(10, "10.0.0.1/24", "02:00:00:00:00:10")};
    down(9);
    down(10);
    std::string log;
    EXPECT_TRUE(resolve(list, &log).empty());
    EXPECT_TRUE(sweeps.empty());
    EXPECT_EQ(reads, 1);
    EXPECT_EQ(count(log, "MAC-tracked"), 0u);
    EXPECT_EQ(agent.mac_sweep_last(server::device_key(9)), now);
    EXPECT_EQ(agent.mac_sweep_last(server::device_key(10)), now);
}

TEST_F(MacTracking, ARecordWithoutANameFailsWhenItsSweepIsLoggedAndKeepsItsSweepTime) {
    server::DeviceList list = {device(1, "10.0.0.1", "02:00:00:00:00:01", nullptr)};
    down(1);
    EXPECT_THROW(resolve(list), std::runtime_error);
    EXPECT_TRUE(sweeps.empty());
    EXPECT_EQ(agent.mac_sweep_last(server::device_key(1)), now);
}
