// The agent's process: start-up in its fixed order, console mode, and the guard around main.
#pragma once

namespace tamvik {

// Start-up steps 1-10; returns the process exit status.
int run_process_main();

}  // namespace tamvik
