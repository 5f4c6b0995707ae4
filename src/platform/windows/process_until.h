// Inside the Windows layer: the process runner with a way to end the command early, shared by
// the blocking and the asynchronous runners.
#pragma once

#include <string>
#include <vector>

#include "platform/platform.h"

namespace tamvik::platform::windows {

// run_process, which also ends the command (and its children) as at the time limit once the
// event `cancel` is set; nullptr for none. Such an end reports timed_out.
ProcessResult run_process_until(const std::vector<std::string>& argv, double timeout_s,
                                const ProcessOptions& options, void* cancel);

}  // namespace tamvik::platform::windows
