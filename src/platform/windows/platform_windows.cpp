// Winsock before windows.h, and both before the headers that build on them.
#include <winsock2.h>

#include <windows.h>

#include <iphlpapi.h>

#include <io.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cwchar>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "platform/platform.h"
#include "platform/windows/wide.h"

namespace tamvik::platform {

namespace {

// Winsock is started once for the whole process, before main, so that every socket user
// (ours, Asio's, libssh's) finds it ready.
struct WinsockStart {
    WinsockStart() {
        WSADATA data;
        ::WSAStartup(MAKEWORD(2, 2), &data);
    }
} g_winsock_start;

std::system_error last_error(const std::string& what) {
    DWORD code = ::GetLastError();
    return std::system_error(static_cast<int>(code), std::system_category(),
                             what + ": " + system_message(code));
}

}  // namespace

bool is_windows() {
    return true;
}

char path_separator() {
    return '\\';
}

std::tm local_time(std::time_t t) {
    std::tm tm{};
    localtime_s(&tm, &t);
    return tm;
}

namespace {
void write_stream(std::FILE* stream, DWORD which, std::string_view utf8) {
    std::fflush(stream);
    HANDLE h = ::GetStdHandle(which);
    DWORD mode = 0;
    if (h && h != INVALID_HANDLE_VALUE && ::GetConsoleMode(h, &mode)) {
        std::wstring wide = widen(utf8);
        DWORD written = 0;
        ::WriteConsoleW(h, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
        return;
    }
    std::fwrite(utf8.data(), 1, utf8.size(), stream);
    std::fflush(stream);
    std::clearerr(stream);
}
}  // namespace

void write_stdout(std::string_view utf8) {
    write_stream(stdout, STD_OUTPUT_HANDLE, utf8);
}

void write_stderr(std::string_view utf8) {
    write_stream(stderr, STD_ERROR_HANDLE, utf8);
}

const char* line_end() {
    return "\r\n";
}

std::string executable_dir() {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        // The working folder is no stand-in: config.env and cacert.pem would then come from
        // wherever the agent happened to be started.
        if (n == 0)
            throw std::runtime_error("Could not find the agent's own folder: " +
                                     system_message(::GetLastError()));
        if (n < buf.size()) {
            buf.resize(n);
            break;
        }
        buf.resize(buf.size() * 2);
    }
    auto cut = buf.find_last_of(L"\\/");
    if (cut == std::wstring::npos)
        throw std::runtime_error("Could not find the agent's own folder: " + narrow(buf));
    buf.resize(cut);
    return narrow(buf);
}

std::optional<std::string> get_env(const std::string& name) {
    std::wstring wname = widen(name);
    ::SetLastError(0);
    DWORD n = ::GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
    if (n == 0) {
        // Zero with no error is a variable set to the empty text.
        if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::string();
    }
    std::wstring value(n, L'\0');
    n = ::GetEnvironmentVariableW(wname.c_str(), value.data(), n);
    value.resize(n);
    return narrow(value);
}

void set_env(const std::string& name, const std::string& value) {
    // The C runtime keeps a copy of its own: both are set so that getenv() of the libraries
    // sees what GetEnvironmentVariableW() sees.
    // The runtime's own call also changes the process environment, but cannot set an empty
    // value (it removes the variable): the system call comes last and has the final word.
    std::wstring wname = widen(name), wvalue = widen(value);
    ::_wputenv((wname + L"=" + wvalue).c_str());
    if (!::SetEnvironmentVariableW(wname.c_str(), wvalue.c_str())) throw last_error("setenv " + name);
}

void unset_env(const std::string& name) {
    std::wstring wname = widen(name);
    ::_wputenv((wname + L"=").c_str());
    if (!::SetEnvironmentVariableW(wname.c_str(), nullptr) && ::GetLastError() != ERROR_ENVVAR_NOT_FOUND)
        throw last_error("unsetenv " + name);
}

std::vector<std::string> env_names() {
    std::vector<std::string> names;
    wchar_t* block = ::GetEnvironmentStringsW();
    if (!block) return names;
    for (const wchar_t* e = block; *e; e += std::wcslen(e) + 1) {
        std::wstring_view entry(e);
        // Entries such as "=C:=C:\dir" keep the drives' current folders: not variables.
        if (entry.front() == L'=') continue;
        names.push_back(narrow(entry.substr(0, entry.find(L'='))));
    }
    ::FreeEnvironmentStringsW(block);
    return names;
}

bool stdin_is_terminal() {
    return ::_isatty(0) != 0;
}

std::optional<std::string> read_stdin_line() {
    std::string line;
    if (!std::getline(std::cin, line)) return std::nullopt;
    return line;
}

std::string host_name() {
    wchar_t buf[256];
    DWORD n = 256;
    // The DNS host name, as other machines see it, not the 15-character NetBIOS name.
    if (!::GetComputerNameExW(ComputerNameDnsHostname, buf, &n)) return "";
    return narrow(std::wstring_view(buf, n));
}

std::optional<std::string> machine_id_raw() {
    HKEY key = nullptr;
    // The 64-bit view: a 32-bit build would otherwise be sent to WOW6432Node.
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", 0,
                        KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS)
        return std::nullopt;
    wchar_t buf[128];
    DWORD size = sizeof buf, type = 0;
    LONG rc = ::RegQueryValueExW(key, L"MachineGuid", nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
    ::RegCloseKey(key);
    if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return std::nullopt;
    std::size_t len = size / sizeof(wchar_t);
    while (len > 0 && buf[len - 1] == L'\0')
        --len;
    return narrow(std::wstring_view(buf, len));
}

std::optional<std::uint64_t> hardware_address() {
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buf;
    ULONG rc = ERROR_BUFFER_OVERFLOW;
    for (int tries = 0; tries < 3 && rc == ERROR_BUFFER_OVERFLOW; ++tries) {
        buf.resize(size);
        rc = ::GetAdaptersAddresses(
            AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER, nullptr,
            reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
    }
    if (rc != NO_ERROR) return std::nullopt;
    // The system lists adapters in a stable order; physical Ethernet and Wi-Fi first.
    std::optional<std::uint64_t> other;
    for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
        if (a->PhysicalAddressLength != 6 || a->IfType == IF_TYPE_SOFTWARE_LOOPBACK) continue;
        std::uint64_t v = 0;
        for (int i = 0; i < 6; ++i)
            v = (v << 8) | a->PhysicalAddress[i];
        if (v == 0) continue;
        if (a->IfType == IF_TYPE_ETHERNET_CSMACD || a->IfType == IF_TYPE_IEEE80211) return v;
        if (!other) other = v;
    }
    return other;
}

void tune_allocator() {
    // The Windows heap keeps freed pages committed for reuse by itself.
}

void release_free_memory() {
    // The Windows heap decommits large free ranges by itself.
}

void create_directories(const std::string& path) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(widen(path)), ec);
    if (ec) throw std::runtime_error("Could not create folder " + path + ": " + ec.message());
}

bool path_exists(const std::string& path) {
    return ::GetFileAttributesW(widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool remove_file(const std::string& path) {
    return ::DeleteFileW(widen(path).c_str()) != 0;
}

std::string read_file(const std::string& path) {
    HANDLE h = ::CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) throw last_error("Could not read " + path);
    std::string out;
    char buf[16384];
    for (;;) {
        DWORD n = 0;
        if (!::ReadFile(h, buf, sizeof buf, &n, nullptr)) {
            auto e = last_error("Could not read " + path);
            ::CloseHandle(h);
            throw e;
        }
        if (n == 0) break;
        out.append(buf, n);
    }
    ::CloseHandle(h);
    return out;
}

void append_to_file(const std::string& path, const std::string& text) {
    // The per-user data folder already keeps the file private; FILE_APPEND_DATA alone makes
    // every write land at the end.
    HANDLE h = ::CreateFileW(widen(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) throw last_error("Could not open " + path);
    std::size_t off = 0;
    while (off < text.size()) {
        DWORD n = 0;
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size() - off, 1 << 20));
        if (!::WriteFile(h, text.data() + off, chunk, &n, nullptr) || n == 0) {
            auto e = last_error("Could not write " + path);
            ::CloseHandle(h);
            throw e;
        }
        off += n;
    }
    if (!::CloseHandle(h)) throw last_error("Could not write " + path);
}

std::string narrow_api_path(const std::string& path) {
    std::wstring wide = widen(path);
    BOOL lossy = FALSE;
    int n = ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.c_str(), static_cast<int>(wide.size()),
                                  nullptr, 0, nullptr, &lossy);
    if (n > 0 && !lossy) {
        std::string out(static_cast<std::size_t>(n), '\0');
        ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.c_str(), static_cast<int>(wide.size()),
                              out.data(), n, nullptr, nullptr);
        return out;
    }
    // The short form exists only for what exists: the folder, then the file name as it is.
    std::wstring dir = wide, name;
    if (auto cut = wide.find_last_of(L"\\/"); cut != std::wstring::npos) {
        dir = wide.substr(0, cut);
        name = wide.substr(cut);
    }
    DWORD len = ::GetShortPathNameW(dir.c_str(), nullptr, 0);
    if (len == 0) return {};
    std::wstring shorter(len, L'\0');
    len = ::GetShortPathNameW(dir.c_str(), shorter.data(), len);
    shorter.resize(len);
    shorter += name;
    for (wchar_t c : shorter)
        if (c > 0x7F) return {};
    return narrow(shorter);
}

std::string null_device() {
    return "NUL";
}

namespace {

std::mutex g_stop_mutex;
std::condition_variable g_stop_cv;
std::function<void()> g_stop;
bool g_stopped = false;

BOOL WINAPI console_event(DWORD event) {
    std::function<void()> stop;
    {
        std::lock_guard lock(g_stop_mutex);
        stop = g_stop;
    }
    if (!stop) return FALSE;
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            stop();
            return TRUE;
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT: {
            stop();
            // Returning lets the system end the process at once: wait for the last log line.
            std::unique_lock lock(g_stop_mutex);
            g_stop_cv.wait_for(lock, std::chrono::seconds(4), [] { return g_stopped; });
            return TRUE;
        }
        default:
            return FALSE;
    }
}

}  // namespace

void on_console_stop(std::function<void()> stop) {
    bool first;
    {
        std::lock_guard lock(g_stop_mutex);
        first = !g_stop;
        g_stop = std::move(stop);
    }
    if (first) ::SetConsoleCtrlHandler(console_event, TRUE);
}

void console_stopped() {
    {
        std::lock_guard lock(g_stop_mutex);
        g_stopped = true;
    }
    g_stop_cv.notify_all();
}

}  // namespace tamvik::platform
