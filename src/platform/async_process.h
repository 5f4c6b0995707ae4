// Running a system command without holding a thread while it runs: the caller's event loop
// waits for its output, its exit and its time limit.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace tamvik::platform {

// The same contract as run_process. Cancelling the awaiting coroutine kills the command;
// it is reaped in the background.
boost::asio::awaitable<ProcessResult> run_process_async(std::vector<std::string> argv, double timeout_s,
                                                        ProcessOptions options = _no_window_kwargs());

// How many sockets and pipes the process may hold open at once. The first call raises the
// process's own soft limit as far as the system allows.
std::size_t open_descriptor_budget();

}  // namespace tamvik::platform
