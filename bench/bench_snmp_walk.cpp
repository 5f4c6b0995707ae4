// A walk of 1.3.6.1.2.1 against one snmpd on 127.0.0.1, by snmp_walk_v1v2c and by net-snmp's
// snmpwalk (both GETNEXT, one varbind per request), in rows per second. Our walk stops at the
// 400-row cap; snmpwalk walks the whole subtree, its process start included.
#include <benchmark/benchmark.h>

#include <algorithm>

#include "../tests/peers/snmp_peers.h"
#include "snmp/snmp_v1v2c.h"

namespace {

using namespace tamvik::snmp;

peers::SnmpdPeer* g_peer = nullptr;
const char* const BASE = "1.3.6.1.2.1";

void BM_walk_snmp_walk_v1v2c(benchmark::State& state) {
    std::size_t rows = 0;
    for (auto _ : state) {
        auto r = snmp_walk_v1v2c("127.0.0.1", g_peer->port(), "public", "2c", BASE);
        if (r.size() != SNMP_WALK_MAX_RESULTS) {
            state.SkipWithError("walk ended before the row cap");
            return;
        }
        rows += r.size();
    }
    state.counters["rows"] = benchmark::Counter(static_cast<double>(rows) / state.iterations());
    state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_walk_snmp_walk_v1v2c)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_walk_snmpwalk(benchmark::State& state) {
    std::size_t rows = 0;
    for (auto _ : state) {
        auto r = g_peer->tool("snmpwalk", {"-v2c", "-c", "public", "-On"}, {BASE}, 120);
        if (r.exit_code != 0) {
            state.SkipWithError("snmpwalk failed");
            return;
        }
        rows += static_cast<std::size_t>(std::count(r.out.begin(), r.out.end(), '\n'));
    }
    state.counters["rows"] = benchmark::Counter(static_cast<double>(rows) / state.iterations());
    state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_walk_snmpwalk)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    peers::SnmpdPeer peer;
    if (!peer.ready()) {
        std::fprintf(stderr, "snmpd did not start:\n%s\n", peer.log().c_str());
        return 1;
    }
    g_peer = &peer;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
