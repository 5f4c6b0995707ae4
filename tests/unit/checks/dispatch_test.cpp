#include "checks/dispatch.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "app/log.h"
#include "server/state.h"

namespace tamvik::checks {
namespace {

json::Value device(const std::string& text) {
    return json::parse(text);
}

TEST(CheckProfile, DefaultsConversionsAndClamping) {
    server::reset_server_state_for_tests();
    struct Case {
        const char* check;
        CheckProfile expected;
    } cases[] = {
        {"null", {2, 1, 10}},
        {"{}", {2, 1, 10}},
        {"\"\"", {2, 1, 10}},
        {R"({"pingTimeoutSeconds": 0})", {2, 1, 10}},
        {R"({"pingTimeoutSeconds": "0"})", {1, 1, 10}},
        {R"({"pingTimeoutSeconds": 45})", {30, 1, 10}},
        {R"({"pingTimeoutSeconds": -3})", {1, 1, 10}},
        {R"({"pingTimeoutSeconds": 2.9})", {2, 1, 10}},
        {R"({"pingTimeoutSeconds": "soon"})", {2, 1, 10}},
        {R"({"pingTimeoutSeconds": true})", {1, 1, 10}},
        {R"({"pingTimeoutSeconds": [5]})", {2, 1, 10}},
        {R"({"recheckCount": 0})", {2, 0, 10}},
        {R"({"recheckCount": 9})", {2, 5, 10}},
        {R"({"recheckCount": null})", {2, 1, 10}},
        {R"({"recheckCount": "x"})", {2, 1, 10}},
        {R"({"recheckCount": false})", {2, 0, 10}},
        {R"({"recheckDelaySeconds": 0, "recheckCount": 5})", {2, 5, 0}},
        {R"({"recheckDelaySeconds": 500})", {2, 1, 120}},
        {R"({"recheckDelaySeconds": null})", {2, 1, 10}},
        {R"({"recheckDelaySeconds": " 7 "})", {2, 1, 7}},
    };
    for (auto& c : cases) {
        json::Value d = device(std::string(R"({"checkType": "ping", "ipAddress": "127.0.0.1", "check": )") +
                               c.check + "}");
        EXPECT_EQ(_device_check_profile(d), c.expected) << c.check;
    }
    // The server's re-verify delay is the default of devices without their own.
    server::set_server_recheck_delay(0);
    EXPECT_EQ(_device_check_profile(device(R"({"check": {"recheckCount": 3}})")), (CheckProfile{2, 3, 0}));
    server::reset_server_state_for_tests();
    EXPECT_THROW(_device_check_profile(device(R"({"check": [1]})")), CheckError);
    EXPECT_THROW(_device_check_profile(device(R"({"check": "fast"})")), CheckError);
}

TEST(CheckProfile, ScaledTimeoutsRoundHalfToEven) {
    // t: {tcp, http} for every ping time-out.
    const int table[31][2] = {{0, 0},   {3, 5},   {3, 5},   {4, 8},   {6, 10},  {8, 12},  {9, 15},  {10, 18},
                              {12, 20}, {14, 22}, {15, 25}, {16, 28}, {18, 30}, {20, 32}, {21, 35}, {22, 38},
                              {24, 40}, {26, 42}, {27, 45}, {28, 48}, {30, 50}, {32, 52}, {33, 55}, {34, 58},
                              {36, 60}, {38, 62}, {39, 65}, {40, 68}, {42, 70}, {44, 72}, {45, 75}};
    for (int t = 1; t <= 30; ++t) {
        EXPECT_EQ(tcp_timeout_s(t), table[t][0]) << "t=" << t;
        EXPECT_EQ(http_timeout_s(t), table[t][1]) << "t=" << t;
    }
}

class Dispatch : public ::testing::Test {
  protected:
    void SetUp() override {
        server::reset_server_state_for_tests();
        enable_logging();
    }
    // Runs one attempt and returns (result, the log it wrote).
    std::pair<CheckResult, std::string> attempt(const std::string& record) {
        ::testing::internal::CaptureStderr();
        CheckResult r = _run_check_once(device(record));
        return {r, ::testing::internal::GetCapturedStderr()};
    }
};

TEST_F(Dispatch, SkipsLogTheirWarningAndGiveNoStatus) {
    struct Case {
        const char* record;
        const char* warning;
    } cases[] = {
        {R"({"name": "r1", "ipAddress": "127.0.0.1", "checkType": "tcp"})",
         "WARNING Device r1 (tcp) has no port configured \u2014 skipping\n"},
        {R"({"name": "r1", "ipAddress": "127.0.0.1", "checkType": "tcp", "port": 0})",
         "WARNING Device r1 (tcp) has no port configured \u2014 skipping\n"},
        {R"({"name": "r2", "ipAddress": "127.0.0.1", "checkType": "ssh", "ssh": {}})",
         "WARNING Device r2 (ssh) has no credentials resolved \u2014 skipping\n"},
        {R"({"name": "r3", "ipAddress": "127.0.0.1", "checkType": "snmp", "snmpCommunity": ""})",
         "WARNING Device r3 (snmp) has no community string resolved \u2014 skipping\n"},
        {R"({"name": "r6", "ipAddress": "127.0.0.1", "checkType": "snmp", "snmpVersion": "3",
             "snmpCommunity": "public"})",
         "WARNING Device r6 (snmp v3) has no v3 credentials resolved \u2014 skipping\n"},
        {R"({"name": "r7", "ipAddress": "127.0.0.1", "checkType": "snmp", "snmpVersion": "3", "snmpV3": {}})",
         "WARNING Device r7 (snmp v3) has no v3 credentials resolved \u2014 skipping\n"},
        {R"({"name": "r4", "ipAddress": "127.0.0.1", "checkType": "PING"})",
         "WARNING Unknown check type 'PING' for device r4\n"},
        {R"({"name": "r5", "ipAddress": "127.0.0.1", "checkType": 7})",
         "WARNING Unknown check type '7' for device r5\n"},
    };
    for (auto& c : cases) {
        auto [r, log] = attempt(c.record);
        EXPECT_EQ(r.status, Status::none) << c.record;
        EXPECT_NE(log.find(c.warning), std::string::npos) << c.record << "\nlog: " << log;
    }
}

// Each row's probe, port and time-out, at a ping time-out (4 s) where the scaled rows differ
// from the fixed ones, and at the default (2 s): a table of rows with a time-out or a port
// swapped between them fails here.
TEST_F(Dispatch, EveryRowCallsItsProbeWithItsPortAndTimeOut) {
    const std::string v3 =
        R"("snmpVersion": "3", "snmpV3": {"username": "u", "securityLevel": "noAuthNoPriv"})";
    const std::string ssh = R"("ssh": {"username": "u", "password": "p"})";
    const std::string wmi = R"("wmi": {"username": "u", "password": "p", "queryType": "service_status"})";
    struct Case {
        std::string fields;  // besides name, address and check type
        const char* type;
        ProbeCall want;
    } cases[] = {
        {"", "ping", {"ping", "10.77.1.9", std::nullopt, 4}},
        {R"("port": 8081)", "tcp", {"tcp", "10.77.1.9", 8081, 6}},
        {"", "http", {"http", "10.77.1.9", std::nullopt, 10}},
        {R"("port": 0)", "http", {"http", "10.77.1.9", std::nullopt, 10}},
        {R"("port": "8080")", "http", {"http", "10.77.1.9", 8080, 10}},
        {R"("port": 8443)", "https", {"https", "10.77.1.9", 8443, 10}},
        {ssh, "ssh", {"ssh", "10.77.1.9", 22, 5}},
        {ssh + R"(, "port": 2222)", "ssh", {"ssh", "10.77.1.9", 2222, 5}},
        {"", "telnet", {"telnet", "10.77.1.9", 23, 3}},
        {R"("port": 2323)", "telnet", {"telnet", "10.77.1.9", 2323, 3}},
        {R"("snmpCommunity": "public")", "snmp", {"snmp", "10.77.1.9", 161, 3}},
        {R"("snmpCommunity": "public", "port": 1161)", "snmp", {"snmp", "10.77.1.9", 1161, 3}},
        {v3, "snmp", {"snmp v3", "10.77.1.9", 161, 3}},
        {v3 + R"(, "port": 1162)", "snmp", {"snmp v3", "10.77.1.9", 1162, 3}},
        {wmi + R"(, "port": 8)", "wmi", {"wmi", "10.77.1.9", std::nullopt, 10}},
    };
    for (int ping_timeout : {4, 2}) {
        for (const auto& c : cases) {
            std::string record = R"({"name": "d", "ipAddress": "10.77.1.9", "checkType": ")" +
                                 std::string(c.type) + R"(", "check": {"pingTimeoutSeconds": )" +
                                 std::to_string(ping_timeout) + "}" +
                                 (c.fields.empty() ? "" : ", " + c.fields) + "}";
            ProbeCall want = c.want;
            if (ping_timeout == 2) {
                // The scaled rows at their floors; the fixed ones unchanged.
                if (want.probe == "ping") want.timeout_s = 2;
                if (want.probe == "tcp") want.timeout_s = 3;
                if (want.probe == "http" || want.probe == "https") want.timeout_s = 5;
            }
            std::vector<ProbeCall> calls;
            ProbeThrough record_only = [&](const ProbeCall& call, const auto&) {
                calls.push_back(call);
                return ProbeResult::up_after(12.5);
            };
            CheckResult r = _run_check_once(device(record), record_only);
            ASSERT_EQ(calls.size(), 1u) << record;
            EXPECT_EQ(calls[0].probe, want.probe) << record;
            EXPECT_EQ(calls[0].address, want.address) << record;
            EXPECT_EQ(calls[0].port, want.port) << record;
            EXPECT_EQ(calls[0].timeout_s, want.timeout_s) << record;
            EXPECT_EQ(r.status, Status::up) << record;
            EXPECT_EQ(r.response_ms, 12.5) << record;
        }
    }
    // A probe that is not up is a "down" without a time.
    CheckResult down =
        _run_check_once(device(R"({"name": "d", "ipAddress": "10.77.1.9", "checkType": "telnet"})"),
                        [](const ProbeCall&, const auto&) { return ProbeResult::down(); });
    EXPECT_EQ(down.status, Status::down);
    EXPECT_FALSE(down.response_ms);
}

TEST_F(Dispatch, UnusableRecordsFailTheAttempt) {
    const char* cases[] = {
        R"({"name": "a", "ipAddress": "127.0.0.1"})",
        R"({"name": "a", "checkType": "ping"})",
        R"({"ipAddress": "127.0.0.1", "checkType": "tcp"})",  // no name on the warning path
        R"({"name": "a", "ipAddress": "127.0.0.1", "checkType": "ssh", "ssh": {"username": "u"}})",
        R"({"name": "a", "ipAddress": "127.0.0.1", "checkType": "ssh", "ssh": {"password": "p"}})",
        R"({"name": "a", "ipAddress": "127.0.0.1", "checkType": "tcp", "port": "http"})",
        R"({"name": "a", "ipAddress": "127.0.0.1", "checkType": "tcp", "port": 70000})",
        R"({"name": "a", "ipAddress": "127.0.0.1", "checkType": "ping", "check": [2]})",
        R"({"name": "a", "ipAddress": "127.0.0.1", "checkType": "snmp", "snmpVersion": "3",
            "snmpV3": {"securityLevel": "noAuthNoPriv"}})",
        R"({"name": "a", "ipAddress": "127.0.0.1", "checkType": "snmp", "snmpVersion": "3",
            "snmpV3": {"username": "u"}})",
        R"({"name": "a", "ipAddress": "127.0.0.1", "checkType": "snmp", "snmpVersion": "3", "snmpV3": "u"})",
    };
    for (auto* c : cases)
        EXPECT_THROW(_run_check_once(device(c)), CheckError) << c;
}

TEST_F(Dispatch, ReverificationFollowsTheProfile) {
    // A bound socket that does not listen refuses at once: a fast, reliable "down".
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    std::string port = std::to_string(ntohs(a.sin_port));
    auto timed = [&](const std::string& check) {
        auto start = std::chrono::steady_clock::now();
        CheckResult r =
            run_check(device(R"({"name": "c", "ipAddress": "127.0.0.1", "checkType": "tcp", "port": )" +
                             port + R"(, "check": )" + check + "}"));
        EXPECT_EQ(r.status, Status::down);
        EXPECT_FALSE(r.response_ms);
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    EXPECT_LT(timed(R"({"recheckCount": 5, "recheckDelaySeconds": 0})"), 0.5);  // delay 0: no re-check
    EXPECT_LT(timed(R"({"recheckCount": 0, "recheckDelaySeconds": 3})"), 0.5);
    double two = timed(R"({"recheckCount": 2, "recheckDelaySeconds": 1})");
    EXPECT_GE(two, 2.0);
    EXPECT_LT(two, 3.5);
    close(fd);
}

}  // namespace
}  // namespace tamvik::checks
