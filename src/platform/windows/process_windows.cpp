#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cwchar>
#include <thread>

#include "platform/platform.h"
#include "platform/windows/child_environment.h"
#include "platform/windows/process_until.h"
#include "platform/windows/wide.h"

namespace tamvik::platform {
namespace {

class Handle {
  public:
    explicit Handle(HANDLE h = nullptr) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }
    HANDLE get() const { return h_; }
    explicit operator bool() const { return h_ != nullptr; }
    void reset(HANDLE h = nullptr) {
        if (h_) ::CloseHandle(h_);
        h_ = h;
    }

  private:
    HANDLE h_;
};

std::string last_error_text() {
    return system_message(::GetLastError());
}

bool has_separator(const std::string& s) {
    return s.find_first_of("\\/:") != std::string::npos;
}

// Commands are the system's own: taken from the System32 folder by full path, never looked
// up in the current folder or the agent's own folder, where anyone who can write there
// could put a ping.exe of their own.
std::wstring system_program(const std::string& name, std::string& error) {
    if (has_separator(name)) return widen(name);
    wchar_t dir[MAX_PATH];
    UINT n = ::GetSystemDirectoryW(dir, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) {
        error = last_error_text();
        return {};
    }
    std::wstring path = std::wstring(dir, n) + L"\\" + widen(name);
    if (path.size() < 4 || _wcsicmp(path.c_str() + path.size() - 4, L".exe") != 0) path += L".exe";
    DWORD attr = ::GetFileAttributesW(path.c_str());
    if (attr == INVALID_FILE_ATTRIBUTES || (attr & FILE_ATTRIBUTE_DIRECTORY)) {
        error = "No such file: " + narrow(path);
        return {};
    }
    return path;
}

}  // namespace

// The command line as the C runtime of the started program splits it again: quotes around
// arguments with spaces, tabs or quotes; backslashes doubled only before a quote.
std::wstring command_line_of(const std::vector<std::string>& argv) {
    std::wstring line;
    for (std::size_t i = 0; i < argv.size(); ++i) {
        if (i) line += L' ';
        std::wstring arg = widen(argv[i]);
        if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
            line += arg;
            continue;
        }
        line += L'"';
        std::size_t backslashes = 0;
        for (wchar_t c : arg) {
            if (c == L'\\') {
                ++backslashes;
                continue;
            }
            if (c == L'"')
                line.append(backslashes * 2 + 1, L'\\');
            else
                line.append(backslashes, L'\\');
            backslashes = 0;
            line += c;
        }
        line.append(backslashes * 2, L'\\');
        line += L'"';
    }
    return line;
}

ProcessOptions _no_window_kwargs() {
    return ProcessOptions{CREATE_NO_WINDOW_FLAG};
}

namespace windows {

ProcessResult run_process_until(const std::vector<std::string>& argv, double timeout_s,
                                const ProcessOptions& options, void* cancel) {
    ProcessResult result;
    if (argv.empty() || argv[0].empty()) {
        result.error = "no program given";
        return result;
    }
    std::wstring program = system_program(argv[0], result.error);
    if (program.empty()) return result;
    std::wstring command_line = command_line_of(argv);

    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE r = nullptr, w = nullptr;
    if (!::CreatePipe(&r, &w, &inherit, 0)) {
        result.error = last_error_text();
        return result;
    }
    Handle read_end(r), write_end(w);
    ::SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0);
    Handle nul(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             &inherit, OPEN_EXISTING, 0, nullptr));
    if (!nul) {
        result.error = last_error_text();
        return result;
    }

    // Only these two handles go to the child, even while another thread starts a command of
    // its own with other inheritable handles.
    HANDLE inherited[] = {write_end.get(), nul.get()};
    SIZE_T attr_size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
    std::vector<unsigned char> attr_buf(attr_size);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
    if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size)) {
        result.error = last_error_text();
        return result;
    }
    bool have_list = ::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                                 sizeof inherited, nullptr, nullptr) != 0;

    // The job ends the whole tree at the time limit: a command's own children too.
    Handle job(::CreateJobObjectW(nullptr, nullptr));
    if (!job) {
        ::DeleteProcThreadAttributeList(attrs);
        result.error = last_error_text();
        return result;
    }
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    ::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = nul.get();
    si.StartupInfo.hStdOutput = write_end.get();
    si.StartupInfo.hStdError = nul.get();
    si.lpAttributeList = have_list ? attrs : nullptr;
    PROCESS_INFORMATION pi{};
    DWORD flags = CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | options.creation_flags |
                  (have_list ? EXTENDED_STARTUPINFO_PRESENT : 0);
    // The system folder as working folder: the command never looks for files in ours.
    wchar_t sysdir[MAX_PATH];
    UINT sysdir_len = ::GetSystemDirectoryW(sysdir, MAX_PATH);
    windows::ChildEnvironment env;
    BOOL ok =
        ::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE, flags, env.block(),
                         sysdir_len > 0 && sysdir_len < MAX_PATH ? sysdir : nullptr, &si.StartupInfo, &pi);
    ::DeleteProcThreadAttributeList(attrs);
    if (!ok) {
        result.error = last_error_text();
        return result;
    }
    Handle process(pi.hProcess), thread(pi.hThread);
    if (!::AssignProcessToJobObject(job.get(), process.get())) {
        // Without the job its children could outlive the time limit: do not run it at all.
        result.error = last_error_text();
        ::TerminateProcess(process.get(), 1);
        ::WaitForSingleObject(process.get(), INFINITE);
        return result;
    }
    ::ResumeThread(thread.get());
    write_end.reset();
    nul.reset();
    result.started = true;

    std::string raw;
    std::thread reader([&raw, pipe = read_end.get()] {
        char buf[8192];
        DWORD n = 0;
        while (::ReadFile(pipe, buf, sizeof buf, &n, nullptr) && n > 0)
            raw.append(buf, n);
    });

    auto limit_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::duration<double>(std::max(timeout_s, 0.0)))
                        .count();
    HANDLE waits[] = {process.get(), static_cast<HANDLE>(cancel)};
    DWORD wait = ::WaitForMultipleObjects(cancel ? 2 : 1, waits, FALSE,
                                          static_cast<DWORD>(std::min<long long>(limit_ms, 0x7FFFFFFF)));
    if (wait == WAIT_OBJECT_0) {
        DWORD code = 0;
        if (::GetExitCodeProcess(process.get(), &code)) result.exit_code = static_cast<int>(code);
    } else {
        result.timed_out = true;
        result.exit_code = -1;
    }
    // Whatever the command left running (at the limit: all of it) ends here, which also
    // closes the last writer of the pipe so that the reader sees its end.
    ::TerminateJobObject(job.get(), 1);
    if (result.timed_out) ::WaitForSingleObject(process.get(), 5000);
    reader.join();
    // A console program writes in the console's code page; a hidden console starts with the
    // system's OEM code page.
    result.output = code_page_to_utf8(raw, ::GetOEMCP());
    return result;
}

}  // namespace windows

ProcessResult run_process(const std::vector<std::string>& argv, double timeout_s,
                          const ProcessOptions& options) {
    return windows::run_process_until(argv, timeout_s, options, nullptr);
}

}  // namespace tamvik::platform
