// Driver for bench/winrm_vs_pywinrm.py: times check_wmi against a WinRM host, one check at a
// time and twenty at once on the agent's worker pool, and prints the figures as JSON.
// Usage: bench_winrm ADDRESS USER PASSWORD SERVICE REPS
#include <boost/asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "server/worker.h"
#include "winrm/winrm.h"

namespace {

using Clock = std::chrono::steady_clock;
using tamvik::checks::check_wmi;

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

std::string list(const std::vector<double>& v) {
    std::string out = "[";
    for (std::size_t i = 0; i < v.size(); ++i)
        out += (i ? ", " : "") + std::to_string(v[i]);
    return out + "]";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s ADDRESS USER PASSWORD SERVICE REPS\n", argv[0]);
        return 2;
    }
    const std::string address = argv[1], user = argv[2], password = argv[3];
    const tamvik::json::Value type("service"), service(argv[4]);
    const int reps = std::atoi(argv[5]);
    auto one = [&] {
        return check_wmi(address, user, password, &type, &service, nullptr, nullptr, nullptr).up;
    };
    int failures = 0;
    std::vector<double> single, twenty;
    for (int i = 0; i < reps; ++i) {
        auto t = Clock::now();
        failures += one() ? 0 : 1;
        single.push_back(ms_since(t));
    }
    constexpr int kAtOnce = 20;
    for (int i = 0; i < reps; ++i) {
        std::mutex m;
        std::condition_variable cv;
        int left = kAtOnce;
        auto t = Clock::now();
        for (int k = 0; k < kAtOnce; ++k)
            boost::asio::post(tamvik::server::worker_pool(), [&] {
                bool up = one();
                std::lock_guard lock(m);
                failures += up ? 0 : 1;
                if (--left == 0) cv.notify_one();
            });
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return left == 0; });
        twenty.push_back(ms_since(t));
    }
    std::printf("{\"single_ms\": %s, \"twenty_ms\": %s, \"failures\": %d, \"pool\": %zu}\n",
                list(single).c_str(), list(twenty).c_str(), failures, tamvik::server::worker_pool_size());
    return failures == 0 ? 0 : 1;
}
