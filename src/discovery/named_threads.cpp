#include "discovery/named_threads.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace tamvik::discovery {

void name_this_thread(const std::string& name) {
    ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
}

void run_on_named_threads(const std::string& prefix, std::size_t threads, std::size_t count,
                          const std::function<void(std::size_t)>& job) {
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    std::mutex failure_mutex;
    std::exception_ptr failure;
    auto fail = [&](std::exception_ptr e) {
        std::lock_guard lock(failure_mutex);
        if (!failure) failure = e;
        stop = true;
    };
    auto body = [&](std::size_t n) {
        name_this_thread(prefix + "-" + std::to_string(n));
        while (!stop) {
            std::size_t i = next.fetch_add(1);
            if (i >= count) break;
            try {
                job(i);
            } catch (...) {
                fail(std::current_exception());
            }
        }
    };
    std::vector<std::thread> pool;
    std::size_t wanted = std::min(threads, count);
    pool.reserve(wanted);
    for (std::size_t n = 0; n < wanted && !stop; ++n) {
        try {
            pool.emplace_back(body, n);
        } catch (...) {
            fail(std::current_exception());
        }
    }
    for (auto& t : pool)
        t.join();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace tamvik::discovery
