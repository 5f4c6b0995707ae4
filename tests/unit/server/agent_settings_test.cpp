#include <gtest/gtest.h>

#include <boost/asio/ssl/context.hpp>

#include "app/log.h"
#include "app/settings.h"
#include "server/agent.h"
#include "server/backoff.h"
#include "server/identity.h"
#include "server/state.h"

namespace tamvik::server {
namespace {

struct Timing {
    std::int64_t interval;
    std::int64_t delay;
};

class ServerSettings : public ::testing::Test {
  protected:
    void SetUp() override {
        reset_server_state_for_tests();
        install_settings(Settings{});
    }
    void apply(const char* settings_json) {
        json::Value v = json::parse(settings_json);
        agent.TamvikAgent::_apply_server_settings(&v);
    }
    Timing timing() { return {effective_check_interval(), effective_recheck_delay()}; }

    asio::ssl::context tls{asio::ssl::context::tls_client};
    TamvikAgent agent{tls, "token"};
};

TEST_F(ServerSettings, ReadingAndBounds) {
    struct Case {
        const char* settings;
        std::int64_t interval, delay;
    } cases[] = {
        {R"({"checkIntervalSeconds": 5})", 30, 10},
        {R"({"checkIntervalSeconds": 45.9})", 45, 10},
        {R"({"checkIntervalSeconds": "60"})", 60, 10},
        {R"({"checkIntervalSeconds": 60, "recheckDelaySeconds": "soon"})", 30, 10},
        {R"({"checkIntervalSeconds": [60]})", 30, 10},
        {R"({"recheckDelaySeconds": 0})", 30, 0},
        {R"({"recheckDelaySeconds": false})", 30, 0},
        {R"({"recheckDelaySeconds": null})", 30, 10},
        {R"({"recheckDelaySeconds": 121, "checkIntervalSeconds": 3601})", 30, 10},
        {R"({"recheckDelaySeconds": 120, "checkIntervalSeconds": 3600})", 3600, 120},
        {R"({"checkIntervalSeconds": 10, "recheckDelaySeconds": -1})", 10, 10},
        {R"([{"checkIntervalSeconds": 60}])", 30, 10},
        {R"("checkIntervalSeconds")", 30, 10},
    };
    for (auto& c : cases) {
        reset_server_state_for_tests();
        apply(c.settings);
        EXPECT_EQ(timing().interval, c.interval) << c.settings;
        EXPECT_EQ(timing().delay, c.delay) << c.settings;
    }
}

TEST_F(ServerSettings, AcceptedValueStaysUntilReplaced) {
    apply(R"({"checkIntervalSeconds": 60, "recheckDelaySeconds": 5})");
    apply(R"({})");
    apply(R"({"checkIntervalSeconds": 0})");
    EXPECT_EQ(timing().interval, 60);
    EXPECT_EQ(timing().delay, 5);
    apply(R"({"checkIntervalSeconds": 90})");
    EXPECT_EQ(timing().interval, 90);
}

TEST_F(ServerSettings, PinnedIntervalIgnoresServerButLogsOnce) {
    Settings pinned;
    pinned.check_interval = 30;
    pinned.env_check_interval_pinned = true;
    install_settings(pinned);
    enable_logging();
    ::testing::internal::CaptureStderr();
    apply(R"({"checkIntervalSeconds": 120})");
    apply(R"({"checkIntervalSeconds": 120})");
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(timing().interval, 30);
    EXPECT_EQ(server_check_interval(), 120);
    auto first = log.find("INFO Check timing from server: every 30s, re-verify after 10s\n");
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find("Check timing", log.find('\n', first)), std::string::npos) << "logged twice: " << log;
}

TEST(BackoffPolicy, WaitSequences) {
    // Each attempt: (refused?, how long it lasted in seconds).
    struct Case {
        const char* name;
        std::vector<std::pair<bool, double>> attempts;
        std::vector<double> waits;
    } cases[] = {
        {"failures only",
         {{0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}},
         {2, 4, 8, 16, 30, 30, 30}},
        {"refusal then failures", {{1, 1}, {0, 1}, {0, 1}}, {60, 30, 30}},
        {"mixed", {{0, 1}, {0, 1}, {1, 1}, {0, 1}, {1, 1}}, {2, 4, 60, 30, 60}},
        {"long connection then failures",
         {{0, 1}, {0, 1}, {0, 1}, {0, 600}, {0, 1}, {0, 1}},
         {2, 4, 8, 2, 4, 8}},
        {"refusal then a long attempt", {{1, 1}, {0, 61}}, {60, 2}},
        {"exactly 60 s does not reset", {{0, 1}, {0, 60}}, {2, 4}},
    };
    for (auto& c : cases) {
        Backoff b;
        std::vector<double> got;
        for (auto [refused, secs] : c.attempts)
            got.push_back(b.after_attempt(refused, secs));
        EXPECT_EQ(got, c.waits) << c.name;
    }
}

TEST(MachineIdentityTest, DigestAndHostNameCut) {
    std::string host(100, 'h');
    MachineIdentity id = compute_identity("abc", host);
    EXPECT_EQ(id.hostname, std::string(80, 'h'));
    EXPECT_EQ(id.machine_id, sha256_hex("abc|" + host).substr(0, 32));
    EXPECT_EQ(id.machine_id.size(), 32u);
    EXPECT_EQ(compute_identity("abc", "").hostname, "unknown");
    EXPECT_EQ(compute_identity("abc", "").machine_id, sha256_hex("abc|unknown").substr(0, 32));
    // Characters, not bytes, are counted.
    std::string wide;
    for (int i = 0; i < 90; ++i)
        wide += "\xc3\xa9";
    EXPECT_EQ(compute_identity("x", wide).hostname.size(), 160u);
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(MachineIdentityTest, StableAcrossCalls) {
    EXPECT_EQ(raw_machine_id(), raw_machine_id());
    EXPECT_EQ(machine_identity().machine_id, machine_identity().machine_id);
}

}  // namespace
}  // namespace tamvik::server
