// One metric pass over 50 device records with 60 OIDs each, all served by one snmpd on one
// 127.0.0.1 port, against net-snmp's snmpget fetching the same 50 x 60 values (50 processes at
// once, each asking for its 60 OIDs in one request, process start included). The requests the
// pass sent are counted by snmpd itself (snmpInGetRequests).
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <memory>

#include "../tests/peers/snmp_peers.h"
#include "app/settings.h"
#include "server/agent.h"
#include "snmp/snmp_v1v2c.h"

namespace {

using namespace tamvik;
using namespace tamvik::snmp;

constexpr int DEVICES = 50;
constexpr int OIDS_PER_DEVICE = 60;
const char* const IN_GET_REQUESTS = "1.3.6.1.2.1.11.15.0";

peers::SnmpdPeer* g_peer = nullptr;
std::vector<std::string> g_oids;

class CountingConnection : public server::WsConnection {
  public:
    boost::asio::awaitable<void> send(std::string text) override {
        ++messages;
        bytes += text.size();
        co_return;
    }
    boost::asio::awaitable<std::optional<std::string>> read() override { co_return std::nullopt; }
    bool is_open() const override { return true; }
    void close() override {}
    std::size_t messages = 0, bytes = 0;
};

std::optional<long long> get_requests_seen() {
    auto v = _snmp_get_one("127.0.0.1", "public", "2c", IN_GET_REQUESTS, 2.0, g_peer->port());
    if (!v) return std::nullopt;
    return std::stoll(*v);
}

server::DeviceList device_records() {
    json::Array list;
    for (int d = 0; d < DEVICES; ++d) {
        json::Array metrics;
        for (int i = 0; i < OIDS_PER_DEVICE; ++i)
            metrics.emplace_back(json::object({{"id", i}, {"oid", g_oids[static_cast<std::size_t>(i)]}}));
        list.emplace_back(json::object({{"id", d},
                                        {"name", "device " + std::to_string(d)},
                                        {"checkType", "snmp"},
                                        {"ipAddress", "127.0.0.1"},
                                        {"port", static_cast<int>(g_peer->port())},
                                        {"snmpCommunity", "public"},
                                        {"metrics", metrics}}));
    }
    return list;
}

void BM_metric_pass_50_devices_60_oids(benchmark::State& state) {
    // Never destroyed, like the agent's own loop: worker threads may let go of a pass's state
    // after the pass has ended.
    static auto* loop = new boost::asio::io_context(1);
    boost::asio::ssl::context tls{boost::asio::ssl::context::tls_client};
    const server::DeviceList records = device_records();
    double requests = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // A fresh agent each time, so that every device is due.
        auto agent = std::make_unique<server::TamvikAgent>(tls, "token");
        agent->replace_devices(records);
        auto connection = std::make_shared<CountingConnection>();
        auto before = get_requests_seen();
        state.ResumeTiming();

        bool done = false;
        const auto deadline = peers::Clock::now() + std::chrono::seconds(60);
        boost::asio::co_spawn(*loop, agent->_metrics_once(connection),
                              [&](std::exception_ptr) { done = true; });
        loop->restart();
        while (!done && peers::Clock::now() < deadline)
            loop->run_one_for(std::chrono::milliseconds(100));

        state.PauseTiming();
        auto after = get_requests_seen();
        if (!done || connection->messages != DEVICES || !before || !after) {
            state.SkipWithError("the pass did not send one message per device");
            return;
        }
        requests += static_cast<double>(*after - *before - 1);  // the reading itself is one request
        state.ResumeTiming();
    }
    state.counters["requests_per_pass"] =
        benchmark::Counter(requests / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_metric_pass_50_devices_60_oids)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);

void BM_peer_snmpget_50_processes_60_oids(benchmark::State& state) {
    std::vector<std::string> argv{"snmpget", "-m", "", "-On", "-v2c", "-c", "public", g_peer->endpoint()};
    argv.insert(argv.end(), g_oids.begin(), g_oids.begin() + OIDS_PER_DEVICE);
    const std::string state_dir = "SNMP_PERSISTENT_DIR=/tmp/tamvik-bench-metrics-tool";
    for (auto _ : state) {
        std::vector<pid_t> pids;
        for (int d = 0; d < DEVICES; ++d)
            pids.push_back(peers::spawn(argv, {"MIBS=", state_dir}, -1, -1));
        bool ok = true;
        for (pid_t pid : pids) {
            int status = 0;
            if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
                WEXITSTATUS(status) != 0)
                ok = false;
        }
        if (!ok) {
            state.SkipWithError("an snmpget failed");
            return;
        }
    }
}
BENCHMARK(BM_peer_snmpget_50_processes_60_oids)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    install_settings(Settings{});
    peers::SnmpdPeer peer;
    if (!peer.ready()) {
        std::fprintf(stderr, "snmpd did not start:\n%s\n", peer.log().c_str());
        return 1;
    }
    g_peer = &peer;
    for (const auto& row : snmp_walk_v1v2c("127.0.0.1", peer.port(), "public", "2c", "1.3.6.1.2.1"))
        g_oids.push_back(row.oid);
    if (g_oids.size() < OIDS_PER_DEVICE) {
        std::fprintf(stderr, "snmpd serves only %zu OIDs under 1.3.6.1.2.1\n", g_oids.size());
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
