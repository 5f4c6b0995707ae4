// Probes against hosts in network namespaces that this test creates, with no route out: a
// host that answers ping (10.77.3.2), one that ignores echo requests (10.77.3.3), an address
// where nobody lives (10.77.3.9), and in the probing namespace "tp-…-a" a host name of its
// own with two loopback addresses. Every packet is sent from inside "tp-…-a": the outer test
// runs this same binary there through `ip netns exec`, with the inner tests selected.
// Needs root.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "checks/probes.h"
#include "test_support.h"

using namespace tamvik::checks;

namespace {

constexpr const char* kInnerEnv = "TAMVIK_TP_NETNS_INNER";

int sh(const std::string& cmd) {
    int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// The bridge and hosts of the test block 10.77.3.0/24, torn down in reverse.
class Lab {
  public:
    Lab() : prefix_("tp-" + std::to_string(::getpid()) + "-") {}
    ~Lab() { tear_down(); }

    std::string ns(const std::string& n) const { return prefix_ + n; }

    bool set_up() {
        // The guard first: a packet that goes astray fails here instead of leaving the machine.
        if (sh("ip route show type unreachable 10.77.0.0/16 | grep -q 10.77.0.0/16") != 0) {
            if (sh("ip route add unreachable 10.77.0.0/16") != 0) return false;
            added_guard_ = true;
        }
        const std::string sw = ns("sw");
        if (!run("ip netns add " + sw) || !run("ip -n " + sw + " link add br0 type bridge") ||
            !run("ip -n " + sw + " link set br0 up"))
            return false;
        struct Host {
            std::string name;
            std::string addr;
        } hosts[] = {{"a", "10.77.3.1"}, {"h1", "10.77.3.2"}, {"h2", "10.77.3.3"}};
        int i = 0;
        for (const auto& h : hosts) {
            const std::string n = ns(h.name), port = "p" + std::to_string(++i);
            if (!run("ip netns add " + n) ||
                !run("ip link add v0 netns " + n + " type veth peer name " + port + " netns " + sw) ||
                !run("ip -n " + sw + " link set " + port + " master br0 up") ||
                !run("ip -n " + n + " link set lo up") ||
                !run("ip -n " + n + " addr add " + h.addr + "/24 dev v0") ||
                !run("ip -n " + n + " link set v0 up"))
                return false;
        }
        // `ip netns exec` shows this file as /etc/hosts inside the namespace.
        hosts_dir_ = "/etc/netns/" + ns("a");
        made_netns_etc_ = !std::filesystem::exists("/etc/netns");
        std::filesystem::create_directories(hosts_dir_);
        probe_test::write_file(hosts_dir_ + "/hosts",
                               "127.0.0.1 localhost\n127.0.0.1 two.tp.test\n127.0.0.2 two.tp.test\n");
        return run("ip netns exec " + ns("h2") + " sysctl -qw net.ipv4.icmp_echo_ignore_all=1");
    }

    // No host of the lab may have a way out.
    bool has_no_default_route() const {
        for (auto h : {"a", "h1", "h2", "sw"})
            if (sh("ip -n " + ns(h) + " route show default | grep -q .") == 0) return false;
        return true;
    }

    void tear_down() {
        std::error_code ec;
        if (!hosts_dir_.empty()) std::filesystem::remove_all(hosts_dir_, ec);
        if (made_netns_etc_) std::filesystem::remove("/etc/netns", ec);  // only if still empty
        hosts_dir_.clear();
        made_netns_etc_ = false;
        for (const auto& n : created_)
            sh("ip netns del " + n);
        created_.clear();
        if (added_guard_) sh("ip route del unreachable 10.77.0.0/16");
        added_guard_ = false;
    }

  private:
    bool run(const std::string& cmd) {
        if (cmd.rfind("ip netns add ", 0) == 0) created_.insert(created_.begin(), cmd.substr(13));
        return sh(cmd) == 0;
    }

    std::string prefix_;
    std::vector<std::string> created_;
    std::string hosts_dir_;
    bool made_netns_etc_ = false;
    bool added_guard_ = false;
};

}  // namespace

TEST(Namespace, ProbesFromInside) {
    if (!probe_test::is_root()) GTEST_SKIP() << "needs root for network namespaces";
    if (std::getenv(kInnerEnv)) GTEST_SKIP() << "outer half only";
    Lab lab;
    ASSERT_TRUE(lab.set_up()) << "namespace set-up failed";
    ASSERT_TRUE(lab.has_no_default_route());

    std::string cmd = "ip netns exec " + lab.ns("a") + " env " + kInnerEnv + "=1 " +
                      std::filesystem::read_symlink("/proc/self/exe").string() +
                      " --gtest_filter=*NamespaceInner.* --gtest_color=no 2>&1";
    std::string output;
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[4096];
    while (std::fgets(buf, sizeof buf, p))
        output += buf;
    int rc = ::pclose(p);
    EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << output;
    EXPECT_NE(output.find("[  PASSED  ] 2 tests"), std::string::npos) << output;
}

TEST(PingNamespaceInner, FromInsideTheNamespace) {
    if (!std::getenv(kInnerEnv))
        GTEST_SKIP() << "runs inside the namespace set up by Namespace.ProbesFromInside";
    struct Case {
        std::string addr;
        bool up;
    } cases[] = {{"10.77.3.2", true}, {"10.77.3.3", false}, {"10.77.3.9", false}};
    struct Outcome {
        ProbeResult result;
        double seconds;
    };
    std::vector<std::future<Outcome>> runs;
    for (const auto& c : cases)
        runs.push_back(std::async(std::launch::async, [addr = c.addr] {
            auto start = probe_test::Clock::now();
            ProbeResult r = check_ping(addr, 2);
            return Outcome{r, probe_test::seconds_since(start)};
        }));
    for (std::size_t i = 0; i < runs.size(); ++i) {
        Outcome o = runs[i].get();
        EXPECT_EQ(o.result.up, cases[i].up) << cases[i].addr;
        EXPECT_EQ(o.result.elapsed_ms.has_value(), cases[i].up) << cases[i].addr;
        // "-W 2" and a limit of 3 s: a silent address never costs more.
        EXPECT_LE(o.seconds, 3.3) << cases[i].addr;
        if (cases[i].up) {
            EXPECT_LT(*o.result.elapsed_ms, 2000.0);
        }
    }
}

TEST(TcpNamespaceInner, EveryResolvedAddressIsTriedInTurn) {
    if (!std::getenv(kInnerEnv))
        GTEST_SKIP() << "runs inside the namespace set up by Namespace.ProbesFromInside";
    // two.tp.test is 127.0.0.1, then 127.0.0.2; only the second listens on the port.
    probe_test::Listener second("127.0.0.2");
    // The namespace is fresh: nothing else listens on 127.0.0.1 there.
    EXPECT_FALSE(check_tcp("127.0.0.1", second.port()).up);
    auto r = check_tcp("two.tp.test", second.port());
    EXPECT_TRUE(r.up);
    EXPECT_TRUE(r.elapsed_ms.has_value());
}
