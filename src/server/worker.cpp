#include "server/worker.h"

#include <algorithm>
#include <thread>

namespace tamvik::server {

std::size_t worker_pool_size() {
    std::size_t cpus = std::max(1u, std::thread::hardware_concurrency());
    return std::min<std::size_t>(32, cpus + 4);
}

asio::thread_pool& worker_pool() {
    // Never destroyed: blocking work may still be running when the process ends.
    static auto* pool = new asio::thread_pool(worker_pool_size());
    return *pool;
}

}  // namespace tamvik::server
