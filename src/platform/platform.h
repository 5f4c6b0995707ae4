// The operating-system layer: everything the agent needs from the host that differs
// between Windows and POSIX systems. Implementations live in posix/ and windows/.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tamvik::platform {

// True when the build targets Windows (the agent recognises it by the OS name).
bool is_windows();

// Folder that holds the running executable, without a trailing separator.
std::string executable_dir();

// Value of an environment variable; empty optional when it is not set (set-but-empty is "").
std::optional<std::string> get_env(const std::string& name);
// Sets a variable in the process environment (replacing any value).
void set_env(const std::string& name, const std::string& value);

bool stdin_is_terminal();

// The system's host name; "" when it has none.
std::string host_name();

// Raw machine id: /etc/machine-id on Linux, MachineGuid from the registry on Windows.
// Empty optional when unreadable.
std::optional<std::string> machine_id_raw();

// 48-bit hardware (MAC) address of a stable interface, empty when none can be read.
std::optional<std::uint64_t> hardware_address();

// Creates a folder and its missing parents; throws std::runtime_error on failure.
void create_directories(const std::string& path);

// Path separator of this system.
char path_separator();

// Allocator settings for the agent's pattern of use: a large device list is parsed and freed
// again and again, and returning the freed top of the heap to the system each time would make
// every parse pay for page faults. Call once, early in main.
void tune_allocator();

// One process runner for every system command: no shell, standard output captured,
// standard error discarded, no console window on Windows, killed once the time limit passes.
struct ProcessResult {
    bool started = false;    // false when the program could not be run at all
    bool timed_out = false;  // true when it was killed at the time limit
    int exit_code = -1;      // exit status when it ended by itself
    std::string output;      // everything it wrote to standard output
    std::string error;       // why it could not be started (the system's text), else ""
};

// How a command is started. On Windows a console program would otherwise open a console
// window of its own each time it runs.
struct ProcessOptions {
    std::uint32_t creation_flags = 0;
};
inline constexpr std::uint32_t CREATE_NO_WINDOW_FLAG = 0x08000000;
// The option that starts a console program without a window: CREATE_NO_WINDOW on Windows,
// nothing elsewhere.
ProcessOptions _no_window_kwargs();

ProcessResult run_process(const std::vector<std::string>& argv, double timeout_s,
                          const ProcessOptions& options = _no_window_kwargs());

}  // namespace tamvik::platform
