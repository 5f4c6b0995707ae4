// The agent's process: start-up in its fixed order, console mode, and the guard around main.
#pragma once

#include <chrono>
#include <functional>

namespace tamvik {

// Tray mode's threads: `loop` (the agent loop) on a thread of its own, `ui` (the UI loop) on
// this one. However `loop` ends, `quit` asks the UI loop to end; a failure that ended it is
// rethrown here once `ui` has returned, so that it reaches main's guard like any other. When
// the UI ends first (its Quit item), `stop` asks the agent loop to end, and it gets up to
// `stop_limit` to do so: time for its connection to close cleanly, never a hang.
int run_beside_ui(std::function<void()> loop, std::function<int()> ui, std::function<void()> quit,
                  std::function<void()> stop = {}, std::chrono::milliseconds stop_limit = {});

// Takes the agent's token and the launcher's variables out of the process environment and
// fixes the environment of every program started from now on. Start-up calls it once, before
// any other thread exists (the token is read before); throws std::system_error when the
// environment cannot be changed.
void fix_child_environment();

// Start-up steps 1-10; returns the process exit status.
int run_process_main();

}  // namespace tamvik
