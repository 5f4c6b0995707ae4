// Metric fetches and the metric pass against peers on 127.0.0.1: Debian's snmpd behind a recording
// relay, and scripted responders for the error statuses and values snmpd will not give.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <functional>
#include <sstream>

#include "../../peers/snmp_peers.h"
#include "app/log.h"
#include "app/settings.h"
#include "metrics_peers.h"
#include "server/agent.h"
#include "snmp/metric_poll.h"
#include "snmp/metrics_fetch.h"
#include "snmp/snmp_v1v2c.h"
#include "snmp_test_util.h"
#include "snmpd_v3_peer.h"

namespace tamvik::snmp {
namespace {

using peers::Send;
using test::echo_values;
using test::multi_reply;
using test::MultiRequest;
using test::octets;
using test::read_multi_request;
using test::varbind;

const char* const LOCALHOST = "127.0.0.1";
const std::string SYS_DESCR = "1.3.6.1.2.1.1.1.0";
const std::string SYS_NAME = "1.3.6.1.2.1.1.5.0";
const std::string SYS_LOCATION = "1.3.6.1.2.1.1.6.0";
const std::string NOT_THERE = "1.3.6.1.2.1.1.99.0";

std::vector<std::size_t> request_sizes(const std::vector<std::string>& requests) {
    std::vector<std::size_t> sizes;
    for (const auto& r : requests)
        sizes.push_back(read_multi_request(r).oids.size());
    return sizes;
}

std::vector<std::optional<std::string>> values_of(const std::vector<MetricValue>& got) {
    std::vector<std::optional<std::string>> out;
    for (const auto& v : got)
        out.push_back(v.value);
    return out;
}

class MetricsSnmpd : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { peer_ = new peers::SnmpdPeer(); }
    static void TearDownTestSuite() {
        delete peer_;
        peer_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(peer_->ready()) << "snmpd did not start on 127.0.0.1:\n" << peer_->log();
    }
    static peers::SnmpdPeer* peer_;
};
peers::SnmpdPeer* MetricsSnmpd::peer_ = nullptr;

TEST_F(MetricsSnmpd, SixtyOidsGoOutAsBatchesOf25And25And10OneAfterAnother) {
    auto rows = snmp_walk_v1v2c(LOCALHOST, peer_->port(), "public", "2c", "1.3.6.1.2.1");
    ASSERT_GE(rows.size(), 60u);
    rows.resize(60);
    std::vector<std::string> oids;
    for (const auto& r : rows)
        oids.push_back(r.oid);

    test::UdpRelay relay(peer_->port());
    ASSERT_TRUE(relay.ready());
    auto got = fetch_snmp_metric_values_v1v2c(LOCALHOST, relay.port(), "public", "2c", oids);

    ASSERT_EQ(got.size(), oids.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].oid, oids[i]);
        ASSERT_TRUE(got[i].value) << oids[i];
        // Counters and clocks move between the walk and the fetch; texts and OIDs do not.
        if (rows[i].type == "OCTET STRING" || rows[i].type == "OID") {
            EXPECT_EQ(*got[i].value, rows[i].value);
        }
    }
    auto exchanges = relay.exchanges();
    std::vector<std::string> requests;
    for (const auto& e : exchanges)
        requests.push_back(e.request);
    EXPECT_EQ(request_sizes(requests), (std::vector<std::size_t>{25, 25, 10}));
    std::vector<std::string> asked;
    for (const auto& r : requests)
        for (const auto& oid : read_multi_request(r).oids)
            asked.push_back(oid);
    EXPECT_EQ(asked, oids);
    for (std::size_t i = 1; i < exchanges.size(); ++i) {
        ASSERT_NE(exchanges[i - 1].answered, peers::Clock::time_point{});
        EXPECT_GE(exchanges[i].asked, exchanges[i - 1].answered)
            << "batch " << i << " overlapped the one before";
    }
}

TEST_F(MetricsSnmpd, SnmpV1NoSuchNameDropsThatOidAndAsksAgainForTheRest) {
    test::UdpRelay relay(peer_->port());
    ASSERT_TRUE(relay.ready());
    auto got = fetch_snmp_metric_values_v1v2c(LOCALHOST, relay.port(), "public", "1",
                                              {SYS_DESCR, NOT_THERE, SYS_NAME});
    EXPECT_EQ(values_of(got), (std::vector<std::optional<std::string>>{
                                  peers::SnmpdPeer::SYS_DESCR, std::nullopt, peers::SnmpdPeer::SYS_NAME}));
    std::vector<std::string> requests;
    for (const auto& e : relay.exchanges())
        requests.push_back(e.request);
    ASSERT_EQ(request_sizes(requests), (std::vector<std::size_t>{3, 2}));
    EXPECT_EQ(read_multi_request(requests[0]).version, 0);
    EXPECT_EQ(read_multi_request(requests[1]).oids, (std::vector<std::string>{SYS_DESCR, SYS_NAME}));
}

TEST_F(MetricsSnmpd, ValuesAreFoundOnlyUnderTheDecodedOidText) {
    auto got = fetch_snmp_metric_values_v1v2c(LOCALHOST, peer_->port(), "public", "2c",
                                              {SYS_NAME, "." + SYS_NAME, SYS_NAME + ".", NOT_THERE});
    EXPECT_EQ(values_of(got), (std::vector<std::optional<std::string>>{
                                  peers::SnmpdPeer::SYS_NAME, std::nullopt, std::nullopt, std::nullopt}));
}

// OIDs 1.3.6.1.4.1.5.<k>, answered with the text "v<k>" unless a case says otherwise.
std::string oid_k(int k) {
    return "1.3.6.1.4.1.5." + std::to_string(k);
}
std::vector<std::string> oids_1_to(int n) {
    std::vector<std::string> out;
    for (int k = 1; k <= n; ++k)
        out.push_back(oid_k(k));
    return out;
}
std::string values_by_k(const MultiRequest& q) {
    std::string vbs;
    for (const auto& oid : q.oids)
        vbs += varbind(oid, octets("v" + oid.substr(oid.rfind('.') + 1)));
    return vbs;
}

TEST(MetricBatch, ErrorIndexRetryAndValuesFromScriptedDevices) {
    using Script = std::function<std::vector<Send>(const MultiRequest&, int)>;
    auto v = [](int k) { return std::optional<std::string>("v" + std::to_string(k)); };
    auto all = [&](int n, std::initializer_list<int> without) {
        std::vector<std::optional<std::string>> out;
        for (int k = 1; k <= n; ++k)
            out.push_back(std::find(without.begin(), without.end(), k) == without.end() ? v(k)
                                                                                        : std::nullopt);
        return out;
    };
    const std::vector<std::optional<std::string>> five_none(5, std::nullopt);
    struct Case {
        const char* name;
        int oids;
        Script script;
        std::vector<std::size_t> requests;
        std::vector<std::optional<std::string>> values;
    } cases[] = {
        {"status 2 index 3: the third goes, its values in the rejected reply are not used",
         25,
         [](const MultiRequest& q, int i) {
             return std::vector<Send>{{multi_reply(q, i == 0 ? 2 : 0, i == 0 ? 3 : 0, values_by_k(q))}};
         },
         {25, 24},
         all(25, {3})},
        {"status 5 index 0: nothing for the batch, no second request",
         25,
         [](const MultiRequest& q, int) { return std::vector<Send>{{multi_reply(q, 5, 0, values_by_k(q))}}; },
         {25},
         std::vector<std::optional<std::string>>(25, std::nullopt)},
        {"index past the end",
         5,
         [](const MultiRequest& q, int) { return std::vector<Send>{{multi_reply(q, 2, 9, values_by_k(q))}}; },
         {5},
         five_none},
        {"negative index",
         5,
         [](const MultiRequest& q, int) {
             return std::vector<Send>{{multi_reply(q, 2, -1, values_by_k(q))}};
         },
         {5},
         five_none},
        {"every OID rejected in turn: one request per OID and no more",
         3,
         [](const MultiRequest& q, int) { return std::vector<Send>{{multi_reply(q, 2, 1, "")}}; },
         {3, 2, 1},
         std::vector<std::optional<std::string>>(3, std::nullopt)},
        {"a reply that does not parse after a retry ends the batch",
         3,
         [](const MultiRequest& q, int i) {
             return std::vector<Send>{
                 {multi_reply(q, i == 0 ? 2 : 0, i == 0 ? 2 : 0, values_by_k(q), i == 0 ? 0xA2 : 0xA0)}};
         },
         {3, 2},
         std::vector<std::optional<std::string>>(3, std::nullopt)},
        {"NULL is the empty text; noSuchInstance and noSuchObject are no value",
         4,
         [](const MultiRequest& q, int) {
             std::string vbs =
                 varbind(q.oids[0], test::hex("05 00")) + varbind(q.oids[1], test::hex("81 00")) +
                 varbind(q.oids[2], test::hex("80 00")) + varbind(q.oids[3], test::hex("41 01 07"));
             return std::vector<Send>{{multi_reply(q, 0, 0, vbs)}};
         },
         {4},
         {"", std::nullopt, std::nullopt, "7"}},
        {"a device that never answers",
         2,
         [](const MultiRequest&, int) { return std::vector<Send>{}; },
         {2},
         {std::nullopt, std::nullopt}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        peers::ScriptedResponder device([&c](const std::string& request, int index) {
            return c.script(read_multi_request(request), index);
        });
        ASSERT_TRUE(device.ready());
        auto got =
            fetch_snmp_metric_values_v1v2c(LOCALHOST, device.port(), "public", "2c", oids_1_to(c.oids), 1.0);
        EXPECT_EQ(values_of(got), c.values);
        auto requests = device.requests();
        EXPECT_EQ(request_sizes(requests), c.requests);
        if (requests.size() == 2 && c.oids == 25) {
            auto expected = oids_1_to(25);
            expected.erase(expected.begin() + 2);
            EXPECT_EQ(read_multi_request(requests[1]).oids, expected);
        }
    }
}

// A connection that records what the pass sends, or fails every send.
class RecordingConnection : public server::WsConnection {
  public:
    explicit RecordingConnection(bool fail = false) : fail_(fail) {}
    boost::asio::awaitable<void> send(std::string text) override {
        if (fail_) throw server::ConnectionClosed("the connection has ended");
        sent.push_back(std::move(text));
        co_return;
    }
    boost::asio::awaitable<std::optional<std::string>> read() override { co_return std::nullopt; }
    bool is_open() const override { return !fail_; }
    void close() override {}
    std::vector<std::string> sent;

  private:
    bool fail_;
};

double monotonic_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

class MetricPass : public MetricsSnmpd {
  protected:
    void SetUp() override {
        MetricsSnmpd::SetUp();
        install_settings(Settings{});
        enable_logging();
    }

    // Runs one pass on the test's agent loop; the failure it ended with, if any. The loop lives as
    // long as the process, as the agent's does: worker threads may still let go of a pass's
    // state after the pass has ended.
    std::exception_ptr pass(std::shared_ptr<RecordingConnection> connection) {
        static auto* loop = new boost::asio::io_context(1);
        std::exception_ptr error;
        bool done = false;
        boost::asio::co_spawn(*loop, agent._metrics_once(connection), [&](std::exception_ptr e) {
            error = e;
            done = true;
        });
        const auto deadline = peers::Clock::now() + std::chrono::seconds(30);
        loop->restart();
        while (!done && peers::Clock::now() < deadline)
            loop->run_one_for(std::chrono::milliseconds(100));
        EXPECT_TRUE(done) << "the pass did not end within 30 s";
        return error;
    }
    // The pass's warning lines, without their time stamps.
    std::vector<std::string> pass_warnings(std::shared_ptr<RecordingConnection> connection) {
        ::testing::internal::CaptureStderr();
        auto error = pass(std::move(connection));
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_FALSE(error);
        std::vector<std::string> warnings;
        std::istringstream in(err);
        for (std::string line; std::getline(in, line);) {
            auto at = line.find(" WARNING ");
            if (at != std::string::npos) warnings.push_back(line.substr(at + 9));
        }
        return warnings;
    }
    void set_devices(const std::string& json_text) {
        agent.replace_devices(json::parse(json_text).as_array());
    }
    std::string snmpd_port() const { return std::to_string(peer_->port()); }

    boost::asio::ssl::context tls{boost::asio::ssl::context::tls_client};
    server::TamvikAgent agent{tls, "token"};
};

TEST_F(MetricPass, UnusableRecordsAreLeftOutAndEveryOtherDueDeviceIsSent) {
    peers::ScriptedResponder refusing([](const std::string& r, int) {
        return std::vector<Send>{{multi_reply(read_multi_request(r), 5, 0, "")}};
    });
    ASSERT_TRUE(refusing.ready());
    const std::string p = snmpd_port();
    set_devices(R"([
      {"id": 1, "name": "good", "checkType": "snmp", "ipAddress": "127.0.0.1", "port": )" +
                p + R"(,
       "snmpCommunity": "public", "metrics": [{"id": "name", "oid": ")" +
                SYS_NAME + R"("},
       {"id": "gone", "oid": ")" +
                NOT_THERE + R"("}, {"id": 12, "oid": ")" + SYS_DESCR + R"("}]},
      {"name": "no id", "checkType": "snmp", "ipAddress": "127.0.0.1", "metrics": [{"id": 1, "oid": "1.3"}]},
      {"id": 3, "name": "no address", "checkType": "snmp", "metrics": [{"id": 1, "oid": "1.3"}]},
      {"id": 4, "name": "bad interval", "checkType": "snmp", "ipAddress": "127.0.0.1",
       "metricsIntervalSeconds": "soon", "metrics": [{"id": 1, "oid": "1.3"}]},
      {"id": "five", "name": "bad entries", "checkType": "snmp", "ipAddress": "127.0.0.1", "port": )" +
                p + R"(,
       "metrics": [{"oid": ")" +
                SYS_NAME + R"("}, {"id": "loc", "oid": ")" + SYS_LOCATION + R"("}, {"id": "x"}]},
      {"id": 6, "name": "ping", "checkType": "ping", "ipAddress": "127.0.0.1", "metrics": [{"id": 1}]},
      {"id": 7, "name": "no metrics", "checkType": "snmp", "ipAddress": "127.0.0.1", "metrics": []},
      {"id": 8, "name": "refuses", "checkType": "snmp", "ipAddress": "127.0.0.1",
       "port": )" +
                std::to_string(refusing.port()) + R"(, "metrics": [{"id": 1, "oid": "1.3.6.1.4.1.5.1"}]},
      {"id": 9, "name": "v1", "checkType": "snmp", "ipAddress": "127.0.0.1", "port": )" +
                p + R"(,
       "snmpVersion": "1", "snmpCommunity": "public",
       "metrics": [{"id": "gone", "oid": ")" +
                NOT_THERE + R"("}, {"id": "name", "oid": ")" + SYS_NAME + R"("}]}
    ])");
    auto connection = std::make_shared<RecordingConnection>();
    const std::vector<std::string> device_level = {
        "Metrics of device no id left out: device record has no 'id'",
        "Metrics of device no address left out: device record has no 'ipAddress'",
        "Metrics of device bad interval left out: 'metricsIntervalSeconds' is not a whole number: soon",
    };
    auto warnings = pass_warnings(connection);
    std::vector<std::string> expected = device_level;
    expected.insert(expected.begin() + 3, {"Metric 1 of device bad entries dropped: it has no 'id'",
                                           "Metric 3 of device bad entries dropped: it has no 'oid'"});
    EXPECT_EQ(warnings, expected);
    EXPECT_EQ(
        connection->sent,
        (std::vector<std::string>{
            R"({"type": "metric_values", "deviceId": 1, "values": [{"metricId": "name", "value": "snmp-peer"}, )"
            R"({"metricId": 12, "value": "test device"}]})",
            R"({"type": "metric_values", "deviceId": "five", "values": [{"metricId": "loc", "value": "lab"}]})",
            R"({"type": "metric_values", "deviceId": 9, "values": [{"metricId": "name", "value": "snmp-peer"}]})",
        }));
    std::vector<std::string> stamped;
    for (const auto& [key, when] : agent._metrics_last_polled)
        stamped.push_back(key);
    EXPECT_EQ(stamped, (std::vector<std::string>{"\"five\"", "1", "8", "9"}));
    ASSERT_EQ(refusing.requests().size(), 1u);

    // At once again: nobody is due, the device that gave nothing is not asked again, and the
    // unusable records are named again (they were never stamped).
    auto again = std::make_shared<RecordingConnection>();
    EXPECT_EQ(pass_warnings(again), device_level);
    EXPECT_TRUE(again->sent.empty());
    EXPECT_EQ(refusing.requests().size(), 1u);
}

TEST_F(MetricPass, DueFiveSecondsBeforeTheIntervalIsComplete) {
    const std::string p = snmpd_port();
    auto device = [&](const std::string& id, const std::string& interval) {
        return R"({"id": ")" + id + R"(", "name": ")" + id +
               R"(", "checkType": "snmp", "ipAddress": "127.0.0.1",
                 "port": )" +
               p + interval + R"(, "metrics": [{"id": 1, "oid": ")" + SYS_NAME + R"("}]})";
    };
    set_devices("[" + device("default-296", "") + "," + device("default-294", "") + "," +
                device("thirty-26", R"(, "metricsIntervalSeconds": 30)") + "," +
                device("thirty-24", R"(, "metricsIntervalSeconds": "30")") + "," + device("never", "") + "]");
    const double now = monotonic_now();
    agent._metrics_last_polled = {{"\"default-296\"", now - 296},
                                  {"\"default-294\"", now - 294},
                                  {"\"thirty-26\"", now - 26},
                                  {"\"thirty-24\"", now - 24}};
    auto connection = std::make_shared<RecordingConnection>();
    ASSERT_FALSE(pass(connection));
    std::vector<std::string> polled;
    for (const auto& frame : connection->sent)
        polled.push_back(json::display_text(json::parse(frame).get("deviceId")));
    EXPECT_EQ(polled, (std::vector<std::string>{"default-296", "thirty-26", "never"}));
    EXPECT_GE(agent._metrics_last_polled["\"never\""], now);
    EXPECT_EQ(agent._metrics_last_polled["\"default-294\""], now - 294);
}

TEST_F(MetricPass, SnmpV3DevicesAreFetchedWithTheirCredentialsAndWithoutThemQuietly) {
    peers::SnmpdV3Peer v3({{"poller", "SHA", "poller-auth-pass", "AES", "poller-priv-pass"}});
    ASSERT_TRUE(v3.ready());
    const std::string p = std::to_string(v3.port());
    set_devices(R"([
      {"id": 1, "name": "v3", "checkType": "snmp", "ipAddress": "127.0.0.1", "port": )" +
                p + R"(,
       "snmpVersion": "3", "snmpV3": {"username": "poller", "securityLevel": "authPriv", "authProtocol": "SHA",
       "authKey": "poller-auth-pass", "privProtocol": "AES", "privKey": "poller-priv-pass"},
       "metrics": [{"id": "gone", "oid": ")" +
                NOT_THERE + R"("}, {"id": "name", "oid": ")" + SYS_NAME + R"("}]},
      {"id": 2, "name": "v3 without credentials", "checkType": "snmp", "ipAddress": "127.0.0.1", "port": )" +
                p + R"(,
       "snmpVersion": "3", "snmpCommunity": "public", "metrics": [{"id": "name", "oid": ")" +
                SYS_NAME + R"("}]}
    ])");
    auto connection = std::make_shared<RecordingConnection>();
    EXPECT_EQ(pass_warnings(connection), std::vector<std::string>{});
    EXPECT_EQ(connection->sent,
              (std::vector<std::string>{R"({"type": "metric_values", "deviceId": 1, "values": )"
                                        R"([{"metricId": "name", "value": "v3-peer"}]})"}));
    EXPECT_EQ(agent._metrics_last_polled.count("2"), 1u);
}

TEST_F(MetricPass, AFailedSendEndsThePass) {
    set_devices(R"([{"id": 1, "name": "good", "checkType": "snmp", "ipAddress": "127.0.0.1", "port": )" +
                snmpd_port() + R"(, "metrics": [{"id": 1, "oid": ")" + SYS_NAME + R"("}]}])");
    auto error = pass(std::make_shared<RecordingConnection>(true));
    ASSERT_TRUE(error);
    EXPECT_THROW(std::rethrow_exception(error), server::ConnectionClosed);
}

}  // namespace
}  // namespace tamvik::snmp
