// One SNMPv3 device check against one snmpd on 127.0.0.1: check_snmp_v3 and net-snmp's
// `snmpget -v3` with the same user and OID, 50 single runs each, median wall time and the
// ratio of the medians. Both pay for the same work per call: engine discovery, one mebibyte of
// hashing per pass phrase, the signed (and encrypted) GET; snmpget also pays for its process
// start. The two are measured in one run against the same snmpd.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>

#include "../tests/unit/snmp/snmpd_v3_peer.h"
#include "snmp/snmp_v3.h"

namespace {

using namespace tamvik::snmp;

const peers::V3User SHA_AES{"bench-sha-aes", "SHA", "bench-auth-pass", "AES", "bench-priv-pass"};
const peers::V3User MD5_DES{"bench-md5-des", "MD5", "bench-auth-pass", "DES", "bench-priv-pass"};
const peers::V3User NO_AUTH{"bench-noauth", "", "", "", ""};
const char* const OID = "1.3.6.1.2.1.1.3.0";
constexpr int REPS = 50;

peers::SnmpdV3Peer* g_peer = nullptr;

SnmpV3Inputs inputs_of(const peers::V3User& u) {
    SnmpV3Inputs in{u.name, u.security_level(), std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    if (!u.auth_protocol.empty()) in.auth_protocol = u.auth_protocol, in.auth_key = u.auth_pass;
    if (!u.priv_protocol.empty()) in.priv_protocol = u.priv_protocol, in.priv_key = u.priv_pass;
    return in;
}

void BM_check_snmp_v3(benchmark::State& state, const peers::V3User* user) {
    const SnmpV3Inputs in = inputs_of(*user);
    for (auto _ : state) {
        if (!check_snmp_v3("127.0.0.1", g_peer->port(), in, std::string(OID)).up) {
            state.SkipWithError("check_snmp_v3 was not up");
            return;
        }
    }
}

void BM_snmpget_v3(benchmark::State& state, const peers::V3User* user) {
    for (auto _ : state) {
        if (g_peer->tool("snmpget", *user, {"-t", "3", "-r", "0"}, {OID}, 10).exit_code != 0) {
            state.SkipWithError("snmpget failed");
            return;
        }
    }
}

// The console output, plus the ratio of the two medians per user at the end.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    RatioReporter() : ConsoleReporter(OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs)
            if (r.aggregate_name == "median") medians_[r.run_name.function_name] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        for (const char* user : {"sha_aes", "md5_des", "noauth"}) {
            auto ours = medians_.find(std::string("BM_check_snmp_v3/") + user);
            auto theirs = medians_.find(std::string("BM_snmpget_v3/") + user);
            if (ours == medians_.end() || theirs == medians_.end()) continue;
            std::printf("%-8s median of %d: check_snmp_v3 %.2f ms, snmpget -v3 %.2f ms, ratio %.2f\n", user,
                        REPS, ours->second, theirs->second, ours->second / theirs->second);
        }
    }

  private:
    std::map<std::string, double> medians_;
};

}  // namespace

int main(int argc, char** argv) {
    peers::SnmpdV3Peer peer({SHA_AES, MD5_DES, NO_AUTH});
    if (!peer.ready()) {
        std::fprintf(stderr, "snmpd with SNMPv3 users did not start\n");
        return 1;
    }
    g_peer = &peer;
    for (auto [name, user] : {std::pair{"sha_aes", &SHA_AES}, {"md5_des", &MD5_DES}, {"noauth", &NO_AUTH}}) {
        benchmark::RegisterBenchmark((std::string("BM_check_snmp_v3/") + name).c_str(), BM_check_snmp_v3,
                                     user)
            ->Iterations(1)
            ->Repetitions(REPS)
            ->ReportAggregatesOnly(true)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((std::string("BM_snmpget_v3/") + name).c_str(), BM_snmpget_v3, user)
            ->Iterations(1)
            ->Repetitions(REPS)
            ->ReportAggregatesOnly(true)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
