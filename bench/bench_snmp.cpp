// Codec cost per received datagram: the GetResponse of a single GET or GETNEXT, and a real
// snmpd reply carrying 25 varbinds (what a metric batch receives).
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <string>

#include "snmp/snmp_display.h"
#include "snmp/snmp_messages.h"

namespace {

using namespace tamvik::snmp;

// The sysUpTime.0 reply, TimeTicks 500.
const std::string kReply = {'\x30', '\x28', '\x02', '\x01', '\x01', '\x04', '\x06', 'p',    'u',
                            'b',    'l',    'i',    'c',    '\xA2', '\x1B', '\x02', '\x01', '\x01',
                            '\x02', '\x01', '\x00', '\x02', '\x01', '\x00', '\x30', '\x10', '\x30',
                            '\x0E', '\x06', '\x08', '\x2B', '\x06', '\x01', '\x02', '\x01', '\x01',
                            '\x03', '\x00', '\x43', '\x02', '\x01', '\xF4'};

std::string multi_reply() {
    std::ifstream in(TAMVIK_SOURCE_DIR "/fuzz/corpus/snmp_codec/snmpd_multi_25", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void BM_parse_get_response_status(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(_snmp_parse_get_response(kReply));
}
BENCHMARK(BM_parse_get_response_status);

void BM_parse_getnext_response(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(_snmp_parse_getnext_response(kReply));
}
BENCHMARK(BM_parse_getnext_response);

void BM_parse_getnext_response_and_display(benchmark::State& state) {
    for (auto _ : state) {
        GetNextResponse r = _snmp_parse_getnext_response(kReply);
        benchmark::DoNotOptimize(_snmp_decode_value(*r.tag, *r.value));
    }
}
BENCHMARK(BM_parse_getnext_response_and_display);

void BM_parse_multi_get_response_25(benchmark::State& state) {
    const std::string reply = multi_reply();
    if (_snmp_parse_multi_get_response(reply).varbinds.size() != 25) {
        state.SkipWithError("fixture does not hold 25 varbinds");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(_snmp_parse_multi_get_response(reply));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reply.size()));
}
BENCHMARK(BM_parse_multi_get_response_25);

void BM_parse_multi_get_response_25_and_display(benchmark::State& state) {
    const std::string reply = multi_reply();
    for (auto _ : state) {
        MultiGetResponse r = _snmp_parse_multi_get_response(reply);
        for (const auto& v : r.varbinds)
            if (v.tag) benchmark::DoNotOptimize(_snmp_decode_value(*v.tag, *v.value));
    }
}
BENCHMARK(BM_parse_multi_get_response_25_and_display);

}  // namespace

BENCHMARK_MAIN();
