// check_wmi and the WinRM client against the fake Windows host (tests/peers/winrm_peer.py):
// real NTLM, sealed messages, checked envelopes. Each test has its own loopback address,
// since every fake host listens on port 5985 and tests run side by side.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/log.h"
#include "checks/dispatch.h"
#include "server/state.h"
#include "test_support.h"
#include "winrm/winrm.h"
#include "winrm/winrm_client.h"
#include "winrm/winrm_ntlm.h"

namespace tamvik::checks {
namespace {

using probe_test::expect_down;
using probe_test::expect_up;

constexpr const char* kUser = "CORP\\alice";
constexpr const char* kPassword = "S3cret! p\u00e4ss";

const json::Value kCustom("custom");
const json::Value kExit0("exit 0");

json::Value js(const std::string& text) {
    return json::parse(text);
}

class FakeHost {
  public:
    FakeHost(const std::string& address, const std::string& state = "{}") : address_(address) {
        probe_test::write_file(dir_.file("users"), "CORP:alice:S3cret! p\u00e4ss\n:bob:hunter2\n");
        probe_test::write_file(dir_.file("record.jsonl"), "");
        set_state(state);
        peer_ = std::make_unique<probe_test::Peer>(
            std::vector<std::string>{
                "/usr/bin/python3", probe_test::source_dir() + "/tests/peers/winrm_peer.py", "--address",
                address, "--users", dir_.file("users"), "--state", dir_.file("state.json"), "--record",
                dir_.file("record.jsonl"), "--lifetime", "240"},
            dir_.file("stderr.txt"));
        auto line = peer_->read_line(std::chrono::seconds(15));
        if (!line || *line != "ready")
            throw std::runtime_error("fake WinRM host did not start: " +
                                     probe_test::read_file(dir_.file("stderr.txt")));
    }

    void set_state(const std::string& state) {
        probe_test::write_file(dir_.file("state.tmp"), state);
        std::rename(dir_.file("state.tmp").c_str(), dir_.file("state.json").c_str());
    }

    // Recorded events of one kind ("connect", "auth", "request", "violation"), in order.
    std::vector<json::Value> events(const std::string& kind) const {
        std::vector<json::Value> out;
        std::istringstream in(probe_test::read_file(dir_.file("record.jsonl")));
        for (std::string line; std::getline(in, line);) {
            json::Value e = json::parse(line);
            if (e.get("event")->as_string() == kind) out.push_back(e);
        }
        return out;
    }
    std::vector<std::string> actions() const {
        std::vector<std::string> out;
        for (const auto& e : events("request"))
            out.push_back(e.get("action")->as_string());
        return out;
    }
    void clear() { probe_test::write_file(dir_.file("record.jsonl"), ""); }
    const std::string& address() const { return address_; }

    ProbeResult check(const std::string& wmi, const std::string& user = kUser,
                      const std::string& password = kPassword) const {
        json::Value v = js(wmi);
        return check_wmi(address_, user, password, v.get("queryType"), v.get("serviceName"),
                         v.get("diskDrive"), v.get("diskThresholdPercent"), v.get("customCommand"));
    }

  private:
    std::string address_;
    probe_test::TempDir dir_;
    std::unique_ptr<probe_test::Peer> peer_;
};

void expect_no_violations(const FakeHost& host) {
    for (const auto& v : host.events("violation"))
        ADD_FAILURE() << "the fake host saw a protocol violation: " << json::dump(v);
}

const std::vector<std::string> kFiveExchanges = {"Create", "Command", "Receive", "Signal", "Delete"};

TEST(WinrmCheck, ServiceQuotedNamesReachTheHostDoubledAndFollowItsState) {
    FakeHost host("127.0.7.1", R"({"services": {"O'Brien's Service": "Running", "Typo\u2019s": "Running"}})");
    expect_up(host.check(R"({"queryType": "service", "serviceName": "O'Brien's Service"})"),
              "running service", 5000);
    expect_up(host.check(R"({"queryType": "service", "serviceName": "Typo\u2019s"})"), "U+2019 in the name",
              5000);
    auto commands = host.events("request");
    std::vector<std::string> scripts;
    for (const auto& e : commands) {
        if (e.get("action")->as_string() != "Command") continue;
        scripts.push_back(e.get("script")->as_string());
        EXPECT_EQ(json::dump(*e.get("flags")), R"(["-NoProfile", "-NonInteractive"])");
    }
    ASSERT_EQ(scripts.size(), 2u);
    EXPECT_NE(scripts[0].find("-Name 'O''Brien''s Service' -ErrorAction"), std::string::npos) << scripts[0];
    EXPECT_NE(scripts[1].find("-Name 'Typo\u2019\u2019s' -ErrorAction"), std::string::npos) << scripts[1];
    for (const auto& e : commands)
        EXPECT_EQ(e.get("operation_timeout")->as_string(), "PT10S");
    // One connection, one login, the five exchanges of each check in order.
    EXPECT_EQ(host.events("connect").size(), 2u);
    EXPECT_EQ(host.events("auth").size(), 2u);
    std::vector<std::string> twice = kFiveExchanges;
    twice.insert(twice.end(), kFiveExchanges.begin(), kFiveExchanges.end());
    EXPECT_EQ(host.actions(), twice);

    // Stopped, then started again.
    host.set_state(R"({"services": {"O'Brien's Service": "Stopped"}})");
    expect_down(host.check(R"({"queryType": "service", "serviceName": "O'Brien's Service"})"),
                "stopped service");
    expect_down(host.check(R"({"queryType": "service", "serviceName": "Absent"})"), "unknown service");
    host.set_state(R"({"services": {"O'Brien's Service": "Running"}})");
    expect_up(host.check(R"({"queryType": "service", "serviceName": "O'Brien's Service"})"), "started again",
              5000);
    expect_no_violations(host);
}

TEST(WinrmCheck, DiskAndCustomScriptsAndTheirExitCodes) {
    FakeHost host("127.0.7.2", R"({"disks": {"C:": 40.0}, "receive_rounds": 3})");
    expect_up(host.check(R"({"queryType": "disk", "diskDrive": "c:", "diskThresholdPercent": 0})"),
              "threshold 0", 5000);
    expect_up(host.check(R"({"queryType": "disk", "diskDrive": "C:", "diskThresholdPercent": 40})"),
              "at threshold", 5000);
    expect_down(host.check(R"({"queryType": "disk", "diskDrive": "C:", "diskThresholdPercent": 41})"),
                "below");
    expect_down(host.check(R"({"queryType": "disk", "diskDrive": "C:", "diskThresholdPercent": 101})"),
                "101");
    expect_down(host.check(R"({"queryType": "disk", "diskDrive": "E:", "diskThresholdPercent": 0})"),
                "no drive");

    const std::string custom = "$x = 'a\u2019b' # \"$env:X\" `\n<tag>&amp;\nexit 3";
    json::Value cmd(custom);
    expect_down(check_wmi(host.address(), kUser, kPassword, &kCustom, nullptr, nullptr, nullptr, &cmd),
                "custom exit 3");
    json::Value zero("Write-Output ok; exit 0");
    expect_up(check_wmi(host.address(), kUser, kPassword, &kCustom, nullptr, nullptr, nullptr, &zero),
              "custom exit 0", 5000);
    std::vector<std::string> customs;
    int receives_of_last = 0;
    for (const auto& e : host.events("request")) {
        if (e.get("action")->as_string() == "Command") {
            customs.push_back(e.get("script")->as_string());
            receives_of_last = 0;
        }
        if (e.get("action")->as_string() == "Receive") ++receives_of_last;
    }
    ASSERT_EQ(customs.size(), 7u);
    EXPECT_EQ(customs[5], custom);
    // The host said Running twice before Done: each check asked until it knew the exit code.
    EXPECT_EQ(receives_of_last, 3);
    expect_no_violations(host);
}

TEST(WinrmCheck, InputsThatMakeNoScriptContactNoHost) {
    FakeHost host("127.0.7.3");
    const char* cases[] = {
        R"({"queryType": "service"})",
        R"({"queryType": "service", "serviceName": ""})",
        R"({"queryType": "Service", "serviceName": "Spooler"})",
        R"({"queryType": "disk", "diskDrive": "C:", "diskThresholdPercent": 12.5})",
        R"({"queryType": "disk", "diskDrive": "C:", "diskThresholdPercent": "20"})",
        R"({"queryType": "disk", "diskDrive": "C:", "diskThresholdPercent": null})",
        R"({"queryType": "disk", "diskDrive": "C", "diskThresholdPercent": 20})",
        R"({"queryType": "disk", "diskDrive": "C:\\", "diskThresholdPercent": 20})",
        R"({"queryType": "disk", "diskDrive": "$:", "diskThresholdPercent": 20})",
        R"({"queryType": "custom", "customCommand": ""})",
        R"({"queryType": "custom", "customCommand": {"run": "exit 0"}})",
    };
    for (const char* c : cases) {
        auto start = probe_test::Clock::now();
        expect_down(host.check(c), c);
        EXPECT_LT(probe_test::seconds_since(start), 0.05) << c;
    }
    EXPECT_EQ(host.events("connect").size(), 0u);
}

TEST(WinrmCheck, FailuresAreDownAndAnExistingShellIsStillDeleted) {
    FakeHost host("127.0.7.4", R"({"scripts": {"exit 0 # denied": {"fault": true}}})");
    expect_down(host.check(R"({"queryType": "custom", "customCommand": "exit 0"})", kUser, "wrong"),
                "wrong password");
    auto auths = host.events("auth");
    ASSERT_EQ(auths.size(), 1u);
    EXPECT_FALSE(auths[0].get("ok")->as_bool());
    EXPECT_TRUE(host.actions().empty());

    host.clear();
    expect_down(host.check(R"({"queryType": "custom", "customCommand": "exit 0 # denied"})"),
                "Command fault");
    EXPECT_EQ(host.actions(), (std::vector<std::string>{"Create", "Command", "Delete"}));

    // Nobody listens on this address's port 5985: refused at once.
    auto start = probe_test::Clock::now();
    expect_down(check_wmi("127.0.7.5", kUser, kPassword, &kCustom, nullptr, nullptr, nullptr, &kExit0),
                "refused");
    EXPECT_LT(probe_test::seconds_since(start), 2.0);
    expect_no_violations(host);
}

TEST(WinrmCheck, AcceptsTheThreeUserNameForms) {
    FakeHost host("127.0.7.6");
    for (const char* user : {"CORP\\alice", "alice@CORP", "bob"}) {
        std::string password = std::string(user) == "bob" ? "hunter2" : kPassword;
        expect_up(host.check(R"({"queryType": "custom", "customCommand": "exit 0"})", user, password), user,
                  5000);
    }
    auto auths = host.events("auth");
    ASSERT_EQ(auths.size(), 3u);
    EXPECT_EQ(auths[0].get("user")->as_string(), "CORP\\alice");
    EXPECT_EQ(auths[1].get("user")->as_string(), "CORP\\alice");
    EXPECT_EQ(auths[2].get("user")->as_string(), "bob");
}

TEST(WinrmClient, ReceiveTimeOutsAreRetriedUntilTheCheckLimit) {
    FakeHost host("127.0.7.7", R"({"scripts": {"Start-Sleep 3600": {"stall": true}}})");
    WinrmLimits limits;
    limits.operation_timeout_s = 1;
    limits.read_limit_s = 2;
    limits.check_limit_s = 3.5;
    limits.cleanup_limit_s = 2;
    auto start = probe_test::Clock::now();
    EXPECT_THROW(winrm_run_command(host.address(), kUser, kPassword,
                                   _powershell_command_line("Start-Sleep 3600"), limits),
                 WinrmError);
    double took = probe_test::seconds_since(start);
    EXPECT_GT(took, 3.4);
    EXPECT_LT(took, 3.5 + 2 + 0.5);
    auto actions = host.actions();
    ASSERT_GE(actions.size(), 5u);
    EXPECT_EQ(std::count(actions.begin(), actions.end(), "Receive"), static_cast<long>(actions.size() - 4));
    EXPECT_GE(std::count(actions.begin(), actions.end(), "Receive"), 3);
    EXPECT_EQ(actions.back(), "Delete");
    EXPECT_EQ(actions[actions.size() - 2], "Signal");
    for (const auto& e : host.events("request"))
        EXPECT_EQ(e.get("operation_timeout")->as_string(), "PT1S");
    expect_no_violations(host);
}

TEST(WinrmClient, ASilentReplyEndsTheExchangeAndCleanUpLogsInAgain) {
    FakeHost host("127.0.7.8", R"({"scripts": {"hang": {"hang": true}}})");
    WinrmLimits limits;
    limits.read_limit_s = 1;
    auto start = probe_test::Clock::now();
    EXPECT_THROW(
        winrm_run_command(host.address(), kUser, kPassword, _powershell_command_line("hang"), limits),
        WinrmError);
    EXPECT_LT(probe_test::seconds_since(start), 1 + WINRM_CLEANUP_LIMIT_S + 0.5);
    EXPECT_EQ(host.actions(), kFiveExchanges);
    // The connection with the unanswered Receive is given up; Signal and Delete come on a
    // second one with its own login.
    EXPECT_EQ(host.events("auth").size(), 2u);
    auto requests = host.events("request");
    EXPECT_NE(requests[2].get("conn")->as_string(), requests[3].get("conn")->as_string());
    expect_no_violations(host);
}

TEST(WinrmCheck, TwentyChecksAtOnce) {
    FakeHost host("127.0.7.9", R"({"services": {"Spooler": "Running"}})");
    std::atomic<int> up{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 20; ++i)
        threads.emplace_back([&] {
            if (host.check(R"({"queryType": "service", "serviceName": "Spooler"})").up) ++up;
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(up.load(), 20);
    auto actions = host.actions();
    EXPECT_EQ(std::count(actions.begin(), actions.end(), "Create"), 20);
    EXPECT_EQ(std::count(actions.begin(), actions.end(), "Delete"), 20);
    expect_no_violations(host);
}

TEST(WinrmCheck, TheRowIgnoresTheRecordsPortAndKeepsThePasswordOutOfTheLog) {
    server::reset_server_state_for_tests();
    enable_logging();
    FakeHost host("127.0.7.10", R"({"services": {"Spooler": "Running"}})");
    std::string wmi = std::string(R"({"username": "CORP\\alice", "password": ")") + kPassword +
                      R"(", "queryType": "service", "serviceName": "Spooler"})";
    ::testing::internal::CaptureStderr();
    for (const char* port : {"1", "5986", "\"http\""}) {
        std::string record =
            std::string(R"({"name": "win", "ipAddress": "127.0.7.10", "checkType": "wmi", "port": )") + port +
            R"(, "wmi": )" + wmi + "}";
        CheckResult r = run_check(json::parse(record));
        EXPECT_EQ(r.status, Status::up) << port;
    }
    std::string wrong =
        std::string(R"({"name": "win", "ipAddress": "127.0.7.10", "checkType": "wmi", "check": )") +
        R"({"recheckDelaySeconds": 0}, "wmi": {"username": "bob", "password": "not-hunter2", )" +
        R"("queryType": "custom", "customCommand": "exit 0"}})";
    EXPECT_EQ(run_check(json::parse(wrong)).status, Status::down);
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find("S3cret"), std::string::npos) << log;
    EXPECT_EQ(log.find("not-hunter2"), std::string::npos) << log;
    EXPECT_EQ(host.events("connect").size(), 4u);
}

}  // namespace
}  // namespace tamvik::checks
