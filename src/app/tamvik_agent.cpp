// Entry point of the agent. It takes no arguments: everything comes from the environment,
// the config files and the token prompt.
#include <cstdio>
#include <cstdlib>

#include "app/startup.h"
#include "platform/platform.h"

int main() {
    tamvik::platform::tune_allocator();
    tamvik::platform::keep_running_on_broken_pipe();
    int status = tamvik::run_process_main();
    std::fflush(nullptr);
    // Blocking work may still be running on worker threads; nothing relies on it, and
    // waiting for it could hold the process for the length of a probe's time-out.
    std::_Exit(status);
}
