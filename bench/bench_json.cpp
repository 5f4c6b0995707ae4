// Encoding status messages and parsing a large device_list. The payload file is shared with
// bench/json_vs_python so both sides measure the same bytes.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/platform.h"
#include "server/json.h"
#include "server/messages.h"

using namespace tamvik;

static std::string payload() {
    const char* path = std::getenv("TAMVIK_BENCH_PAYLOAD");
    std::ifstream in(path ? path : "device_list_1000.json", std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

static void BM_Encode1000Status(benchmark::State& state) {
    std::vector<json::Value> ids;
    for (int i = 0; i < 1000; ++i)
        ids.emplace_back(i + 1);
    for (auto _ : state) {
        std::size_t bytes = 0;
        for (int i = 0; i < 1000; ++i) {
            std::string m = server::status_message(ids[i], i % 2 == 0, 12.5 + i);
            bytes += m.size();
        }
        benchmark::DoNotOptimize(bytes);
    }
}
BENCHMARK(BM_Encode1000Status)->Unit(benchmark::kMicrosecond);

static void BM_ParseDeviceList1000(benchmark::State& state) {
    std::string text = payload();
    if (text.empty()) {
        state.SkipWithError("payload file missing (set TAMVIK_BENCH_PAYLOAD)");
        return;
    }
    for (auto _ : state) {
        json::Value v = json::parse(text);
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseDeviceList1000)->Unit(benchmark::kMicrosecond);

// One object of 160,000 keys against the same items as an array: duplicate keys must be found
// in linear time, so the two stay close.
static std::string many_keys(bool as_object) {
    std::string text = as_object ? "{" : "[";
    for (int i = 0; i < 160000; ++i) {
        if (i) text += ", ";
        if (as_object) text += "\"key-" + std::to_string(i) + "\": ";
        text += std::to_string(i);
    }
    return text + (as_object ? "}" : "]");
}

static void BM_ParseManyKeys(benchmark::State& state) {
    std::string text = many_keys(state.range(0) != 0);
    for (auto _ : state) {
        json::Value v = json::parse(text);
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseManyKeys)->ArgName("object")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// The agent's own allocator settings, so the figures are the agent's.
int main(int argc, char** argv) {
    tamvik::platform::tune_allocator();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
