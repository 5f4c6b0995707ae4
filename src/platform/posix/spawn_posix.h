// Starting a command with its standard output captured, shared by the blocking and the
// asynchronous process runners.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tamvik::platform::posix {

struct SpawnedChild {
    pid_t pid = -1;      // -1 when nothing started
    int stdout_fd = -1;  // read end of the child's standard output: non-blocking, close-on-exec
    std::string error;   // why nothing started
};

// No shell; standard input and error on /dev/null; no descriptor of ours leaks into the child.
SpawnedChild spawn_captured(const std::vector<std::string>& argv);

// A descriptor that becomes readable when the child ends; -1 where the system has none.
int open_pidfd(pid_t pid);

int exit_code_of(int status);

void kill_and_reap(pid_t pid);

}  // namespace tamvik::platform::posix
