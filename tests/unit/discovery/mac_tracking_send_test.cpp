// A check pass whose address tracking moves a device while the connection is gone: the failed
// `ip_resolved` send must end the pass, as any failed send does, instead of being logged as a
// tracking failure and followed by a probe of every device. The move comes from the real
// neighbour table of a network namespace this test creates (a permanent entry on a veth pair,
// 10.77.58.0/24, no route out); the outer half runs this binary inside it. Needs root.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/log.h"
#include "app/settings.h"
#include "server/agent.h"

using namespace tamvik;

namespace {

constexpr const char* kInnerEnv = "TAMVIK_MAC_SEND_NETNS_INNER";
constexpr const char* kMovedTo = "10.77.58.5";
constexpr const char* kMac = "02:77:58:00:00:05";

int sh(const std::string& cmd) {
    int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Every send fails, as on a connection that has ended; counts the attempts.
class EndedConnection : public server::WsConnection {
  public:
    boost::asio::awaitable<void> send(std::string text) override {
        attempts.push_back(std::move(text));
        throw server::ConnectionClosed("connection closed by the server");
        co_return;
    }
    boost::asio::awaitable<std::optional<std::string>> read() override { co_return std::nullopt; }
    bool is_open() const override { return false; }
    void close() override {}
    std::vector<std::string> attempts;
};

}  // namespace

TEST(MacTrackingSend, InsideANamespace) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    if (std::getenv(kInnerEnv)) GTEST_SKIP() << "outer half only";
    const std::string ns = "tms-" + std::to_string(::getpid());
    bool added_guard = false;
    // The guard first: a packet that goes astray fails here instead of leaving the machine.
    if (sh("ip route show type unreachable 10.77.0.0/16 | grep -q 10.77.0.0/16") != 0) {
        ASSERT_EQ(sh("ip route add unreachable 10.77.0.0/16"), 0);
        added_guard = true;
    }
    bool ok = sh("ip netns add " + ns) == 0;
    ok = ok && sh("ip -n " + ns + " link add v0 type veth peer name v1") == 0 &&
         sh("ip -n " + ns + " link set lo up") == 0 && sh("ip -n " + ns + " link set v1 up") == 0 &&
         sh("ip -n " + ns + " addr add 10.77.58.1/24 dev v0") == 0 &&
         sh("ip -n " + ns + " link set v0 up") == 0 &&
         sh("ip -n " + ns + " neigh add " + kMovedTo + " lladdr " + kMac + " dev v0 nud permanent") == 0;
    std::string output;
    int rc = -1;
    if (ok) {
        ok = sh("ip -n " + ns + " route show default | grep -q .") != 0;  // no way out
        std::string cmd = "ip netns exec " + ns + " env " + kInnerEnv + "=1 " +
                          std::filesystem::read_symlink("/proc/self/exe").string() +
                          " --gtest_filter=MacTrackingSendInner.* --gtest_color=no 2>&1";
        if (FILE* p = ok ? ::popen(cmd.c_str(), "r") : nullptr) {
            char buf[4096];
            while (std::fgets(buf, sizeof buf, p))
                output += buf;
            rc = ::pclose(p);
        }
    }
    sh("ip netns del " + ns);
    if (added_guard) sh("ip route del unreachable 10.77.0.0/16");
    ASSERT_TRUE(ok) << "namespace set-up failed";
    EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

TEST(MacTrackingSendInner, AFailedIpResolvedSendEndsThePass) {
    if (!std::getenv(kInnerEnv))
        GTEST_SKIP() << "runs inside the namespace of MacTrackingSend.InsideANamespace";
    install_settings(Settings{});
    enable_logging();
    boost::asio::ssl::context tls(boost::asio::ssl::context::tls_client);
    server::TamvikAgent agent(tls, "token");
    agent.replace_devices({json::object({{"id", 1},
                                         {"name", "moved"},
                                         {"ipAddress", "10.77.58.9"},
                                         {"checkType", "tcp"},
                                         {"port", 9},
                                         {"macAddress", kMac}})});
    auto conn = std::make_shared<EndedConnection>();
    // Never destroyed: a worker thread may hand a result back after the pass has ended.
    static auto* loop = new boost::asio::io_context(1);
    std::exception_ptr failure;
    bool done = false;
    ::testing::internal::CaptureStderr();
    boost::asio::co_spawn(*loop, agent._check_once(conn), [&](std::exception_ptr e) {
        failure = e;
        done = true;
    });
    loop->run_for(std::chrono::seconds(30));
    std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(done) << log;
    ASSERT_TRUE(failure) << "the pass went on after its send failed\n" << log;
    EXPECT_THROW(std::rethrow_exception(failure), server::ConnectionClosed);
    ASSERT_EQ(conn->attempts.size(), 1u) << "sends after the failed one\n" << log;
    EXPECT_NE(conn->attempts[0].find("\"ip_resolved\""), std::string::npos) << conn->attempts[0];
    EXPECT_EQ(log.find("MAC resolution failed"), std::string::npos) << log;
    EXPECT_NE(log.find("found by MAC"), std::string::npos) << log;
    // The move itself was applied before the send.
    EXPECT_EQ(json::display_text(agent.devices()->at(0).get("ipAddress")), kMovedTo);
}
