// The operating-system layer: everything the agent needs from the host that differs
// between Windows and POSIX systems. Implementations live in posix/ and windows/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamvik::platform {

// True when the build targets Windows (the agent recognises it by the OS name).
bool is_windows();

// Folder that holds the running executable, without a trailing separator; throws
// std::runtime_error when the system cannot say.
std::string executable_dir();

// Value of an environment variable; empty optional when it is not set (set-but-empty is "").
std::optional<std::string> get_env(const std::string& name);
// Sets a variable in the process environment (replacing any value).
void set_env(const std::string& name, const std::string& value);

bool stdin_is_terminal();
// One line of standard input without its line feed; empty optional at the end of input with
// nothing read (a last line without a line feed is still a line).
std::optional<std::string> read_stdin_line();

// Writes UTF-8 text to standard output (or error) and flushes it. A Windows console gets the
// text as UTF-16, so that it shows every character whatever its code page; a pipe or a file
// gets the UTF-8 bytes. Failures are ignored: there may be no usable stream at all.
void write_stdout(std::string_view utf8);
void write_stderr(std::string_view utf8);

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

// The broken-down local time of a moment, safe to call from any thread.
std::tm local_time(std::time_t t);

// Line break of the text files that the agent writes for people to edit: CR LF on Windows,
// LF elsewhere.
const char* line_end();

// Whether something exists at this (UTF-8) path.
bool path_exists(const std::string& path);
// A whole file's bytes; throws std::system_error when it cannot be read.
std::string read_file(const std::string& path);
// Deletes a file; false when it could not be deleted (or was not there). Paths are UTF-8 on
// every system, which the C runtime's narrow calls do not take on Windows.
bool remove_file(const std::string& path);
// Appends text to a file, creating it readable and writable by its owner only where the file
// system has such permissions; an existing file keeps its permissions. Throws
// std::system_error when it cannot be opened or written.
void append_to_file(const std::string& path, const std::string& text);

// A path in the form that a library opening files with the C runtime's narrow calls
// understands: the path itself here; on Windows the path in the ANSI code page, or its short
// (8.3) form when that code page cannot spell it. Empty when neither exists.
std::string narrow_api_path(const std::string& path);

// The system's empty device as a path no user can create: "/dev/null", or "NUL" on Windows.
std::string null_device();

// Calls stop once when the user ends the console program from outside the agent loop's own
// signal handling: on Windows Ctrl+C, Ctrl+Break and closing the console window (the system
// ends the process soon after a close, so the handler holds it until console_stopped() or a
// few seconds have passed). Elsewhere SIGINT and SIGTERM reach the loop's signal set, and
// this does nothing.
void on_console_stop(std::function<void()> stop);
// The agent has ended after a stop request: its last log line is written.
void console_stopped();

// Allocator settings for the agent's pattern of use: a large device list is parsed and freed
// again and again, and returning the freed top of the heap to the system each time would make
// every parse pay for page faults. Call once, early in main.
void tune_allocator();

// Gives the free pages inside the heap back to the system. A check pass allocates for every
// probe in flight and the little that outlives it is spread over all those pages, so the
// allocator alone would keep an idle agent at the pass's peak.
void release_free_memory();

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

// The system's folder for temporary files (TMPDIR, else /tmp; the user's temporary folder on
// Windows), without a trailing separator.
std::string temp_dir();

// Removes a variable from the process environment; throws std::system_error on failure.
void unset_env(const std::string& name);
// Names of every variable in the process environment.
std::vector<std::string> env_names();
// The process environment as NAME=VALUE entries.
std::vector<std::string> environment_entries();

// The environment of every program the agent starts (commands and browsers), as NAME=VALUE
// entries. Start-up fixes it once, before any other thread exists: a start then never reads
// the process environment while another thread could be changing it, and what start-up left
// out (the agent's token) reaches no child. Until it is fixed, a program gets the process
// environment as it is when the program starts.
void set_child_environment(std::vector<std::string> entries);

// Writing to a closed pipe or socket (standard output piped into a pager that has quit) fails
// with an error for the writer to handle instead of ending the process. Call once, early in
// main; programs the agent starts get the system's default behaviour back.
void keep_running_on_broken_pipe();

// Opens an http:, https: or mailto: address with the user's default web browser (the mail
// program for mailto:) without waiting for it. The browser is $BROWSER when set, else
// xdg-open. Returns false for any other kind of address or when nothing could be started.
bool open_in_browser(const std::string& url);

// A file being written by this process alone: created (or truncated) for writing, never
// through a symbolic link. Throws std::system_error when it cannot be opened or written.
class WriteFile {
  public:
    explicit WriteFile(const std::string& path);
    WriteFile(const WriteFile&) = delete;
    WriteFile& operator=(const WriteFile&) = delete;
    ~WriteFile();
    void write(const char* data, std::size_t size);
    void close();

  private:
    std::string path_;
    std::intptr_t handle_ = -1;  // a descriptor, or a Windows file handle
};

// A downloaded installer, held open from the end of its download until it has been started,
// so that what starts is what was verified. On Windows other processes can read it but not
// change, rename or delete it while it is held.
class HeldFile {
  public:
    virtual ~HeldFile() = default;
    virtual const std::string& path() const = 0;
    // Reads the file from the start through the held handle; returns 0 at its end and throws
    // std::system_error on failure.
    virtual std::size_t read(char* buffer, std::size_t size) = 0;
};

// What self-update needs from the system. The default answers are this system's own; tests
// put a double in their place.
class SelfUpdatePlatform {
  public:
    virtual ~SelfUpdatePlatform() = default;
    // True only for the agent's packaged Windows executable; a development build, and every
    // other system, is updated by other means.
    virtual bool windows_and_packaged();
    // Prefixes of the variables that the packaged executable's launcher sets for the process.
    virtual std::vector<std::string> launcher_variable_prefixes();
    // Opens the file and holds it (see HeldFile); throws std::system_error on failure.
    virtual std::unique_ptr<HeldFile> hold_for_start(const std::string& path);
    // Starts the held file elevated (the "runas" verb of the Windows shell, normal window, no
    // working directory) with these parameters. The result follows ShellExecuteW: above 32
    // the program started, 32 or less it did not (5: the user declined the elevation).
    virtual std::intptr_t start_elevated(HeldFile& file, const std::string& parameters);
};

SelfUpdatePlatform& self_update_platform();
// Puts a double in the place of the system's answers; nullptr restores them.
void set_self_update_platform(SelfUpdatePlatform* platform);

}  // namespace tamvik::platform
