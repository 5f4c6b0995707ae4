// Short-lived pools of named threads for the scan and the MAC sweep: they exist only while
// their batch runs, so a scan never holds the agent's worker pool with its pings.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace tamvik::discovery {

// Runs job(0) ... job(count - 1) on min(threads, count) threads named "<prefix>-<n>", handing
// out the indexes in ascending order, and returns once all have ended. A job that throws, or a
// thread that cannot be started, stops the handing out; its failure is rethrown once every
// started thread has ended.
void run_on_named_threads(const std::string& prefix, std::size_t threads, std::size_t count,
                          const std::function<void(std::size_t)>& job);

// Names the calling thread (the system keeps at most 15 characters).
void name_this_thread(const std::string& name);

}  // namespace tamvik::discovery
