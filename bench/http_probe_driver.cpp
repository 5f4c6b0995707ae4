// Runs the HTTPS probe against one loopback server COUNT times and prints, per check, the
// wall time of the whole call and the probe's own elapsed time, in milliseconds. Built here
// against the agent's probe and by bench/http_probe_vs_curl.py against the libcurl probe of
// an older revision, so both are timed by the same code.
//
// Usage: http_probe_driver HOST PORT CA_FILE COUNT
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "checks/probes.h"

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s HOST PORT CA_FILE COUNT\n", argv[0]);
        return 2;
    }
    const std::string host = argv[1], ca = argv[3];
    const int port = std::atoi(argv[2]);
    const int count = std::atoi(argv[4]);
    for (int i = 0; i < count; ++i) {
        auto start = std::chrono::steady_clock::now();
        tamvik::checks::ProbeResult r = tamvik::checks::check_http(host, port, 5, true, ca);
        double wall =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        if (!r.up || !r.elapsed_ms) {
            std::fprintf(stderr, "check %d was not up\n", i);
            return 1;
        }
        std::printf("%.4f %.4f\n", wall, *r.elapsed_ms);
    }
    return 0;
}
