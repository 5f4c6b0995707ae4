#include <windows.h>

#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <system_error>

#include "platform/platform.h"
#include "platform/windows/install_location.h"
#include "platform/windows/wide.h"

namespace tamvik::platform {

namespace {
std::system_error last_error(const std::string& what) {
    DWORD code = ::GetLastError();
    return std::system_error(static_cast<int>(code), std::system_category(),
                             what + ": " + system_message(code));
}

bool starts_with_nocase(const std::string& s, const char* prefix) {
    std::size_t n = std::strlen(prefix);
    return s.size() > n && ::_strnicmp(s.c_str(), prefix, n) == 0;
}

bool is_reparse_point(const std::wstring& path) {
    DWORD attr = ::GetFileAttributesW(path.c_str());
    return attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_REPARSE_POINT);
}
}  // namespace

std::string temp_dir() {
    wchar_t buf[MAX_PATH + 1];
    DWORD n = ::GetTempPathW(MAX_PATH + 1, buf);
    std::wstring d = n > 0 && n <= MAX_PATH ? std::wstring(buf, n) : L".";
    while (d.size() > 3 && (d.back() == L'\\' || d.back() == L'/'))
        d.pop_back();
    return narrow(d);
}

bool open_in_browser(const std::string& url) {
    // Addresses can come from the server: only these schemes reach the shell, never a path
    // or a program.
    if (!starts_with_nocase(url, "https://") && !starts_with_nocase(url, "http://") &&
        !starts_with_nocase(url, "mailto:"))
        return false;
    auto rc = reinterpret_cast<std::intptr_t>(
        ::ShellExecuteW(nullptr, L"open", widen(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    return rc > 32;
}

WriteFile::WriteFile(const std::string& path) : path_(path) {
    std::wstring wpath = widen(path);
    if (is_reparse_point(wpath))
        throw std::system_error(ERROR_CANT_ACCESS_FILE, std::system_category(), "Could not create " + path);
    HANDLE h = ::CreateFileW(wpath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) throw last_error("Could not create " + path);
    handle_ = reinterpret_cast<std::intptr_t>(h);
}

WriteFile::~WriteFile() {
    if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

void WriteFile::write(const char* data, std::size_t size) {
    while (size > 0) {
        DWORD n = 0;
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1 << 20));
        if (!::WriteFile(reinterpret_cast<HANDLE>(handle_), data, chunk, &n, nullptr) || n == 0)
            throw last_error("Could not write " + path_);
        data += n;
        size -= n;
    }
}

void WriteFile::close() {
    if (handle_ == -1) return;
    HANDLE h = reinterpret_cast<HANDLE>(handle_);
    handle_ = -1;
    if (!::CloseHandle(h)) throw last_error("Could not write " + path_);
}

namespace {

// Others may read the installer while it is held, but not change, rename or delete it, so
// what starts is what was verified.
class WindowsHeldFile : public HeldFile {
  public:
    explicit WindowsHeldFile(const std::string& path) : path_(path) {
        std::wstring wpath = widen(path);
        if (is_reparse_point(wpath))
            throw std::system_error(ERROR_CANT_ACCESS_FILE, std::system_category(), "Could not open " + path);
        h_ = ::CreateFileW(wpath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h_ == INVALID_HANDLE_VALUE) throw last_error("Could not open " + path);
    }
    ~WindowsHeldFile() override { ::CloseHandle(h_); }
    const std::string& path() const override { return path_; }
    std::size_t read(char* buffer, std::size_t size) override {
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset_);
        at.OffsetHigh = static_cast<DWORD>(offset_ >> 32);
        DWORD n = 0;
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1 << 20));
        if (!::ReadFile(h_, buffer, chunk, &n, &at)) {
            if (::GetLastError() == ERROR_HANDLE_EOF) return 0;
            throw last_error("Could not read " + path_);
        }
        offset_ += n;
        return n;
    }

  private:
    std::string path_;
    HANDLE h_ = INVALID_HANDLE_VALUE;
    unsigned long long offset_ = 0;
};

std::atomic<SelfUpdatePlatform*> g_self_update_double{nullptr};

std::optional<std::wstring> recorded_install_folder() {
    HKEY key = nullptr;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, INSTALL_KEY, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key) !=
        ERROR_SUCCESS)
        return std::nullopt;
    std::wstring value(MAX_PATH, L'\0');
    DWORD type = 0, bytes = 0;
    LSTATUS rc = ERROR_MORE_DATA;
    for (int tries = 0; rc == ERROR_MORE_DATA && tries < 4; ++tries) {
        bytes = static_cast<DWORD>(value.size() * sizeof(wchar_t));
        rc = ::RegQueryValueExW(key, INSTALL_LOCATION_VALUE, nullptr, &type,
                                reinterpret_cast<BYTE*>(value.data()), &bytes);
        if (rc == ERROR_MORE_DATA) value.resize(bytes / sizeof(wchar_t) + 1);
    }
    ::RegCloseKey(key);
    if (rc != ERROR_SUCCESS || type != REG_SZ) return std::nullopt;
    value.resize(bytes / sizeof(wchar_t));
    while (!value.empty() && value.back() == L'\0')
        value.pop_back();
    return value;
}

// One spelling of a folder: absolute, long names, no trailing separator. Empty when the
// folder does not exist.
std::wstring canonical_folder(const std::wstring& path) {
    if (path.empty()) return {};
    DWORD n = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (n == 0) return {};
    std::wstring full(n, L'\0');
    n = ::GetFullPathNameW(path.c_str(), n, full.data(), nullptr);
    if (n == 0 || n >= full.size()) return {};
    full.resize(n);
    n = ::GetLongPathNameW(full.c_str(), nullptr, 0);
    if (n == 0) return {};
    std::wstring longer(n, L'\0');
    n = ::GetLongPathNameW(full.c_str(), longer.data(), n);
    if (n == 0 || n >= longer.size()) return {};
    longer.resize(n);
    while (longer.size() > 3 && (longer.back() == L'\\' || longer.back() == L'/'))
        longer.pop_back();
    return longer;
}

}  // namespace

bool same_folder(const std::string& a, const std::string& b) {
    std::wstring x = canonical_folder(widen(a)), y = canonical_folder(widen(b));
    return !x.empty() && ::CompareStringOrdinal(x.c_str(), static_cast<int>(x.size()), y.c_str(),
                                                static_cast<int>(y.size()), TRUE) == CSTR_EQUAL;
}

bool SelfUpdatePlatform::windows_and_packaged() {
    // Only the executable in the folder the installer recorded is the packaged one: a
    // development build, or an installed one copied elsewhere, has no installer to replace it
    // with. Read each time, so an uninstall while the agent runs turns the offer into a link.
    auto recorded = recorded_install_folder();
    if (!recorded) return false;
    try {
        return same_folder(narrow(*recorded), executable_dir());
    } catch (const std::exception&) {
        return false;
    }
}

std::vector<std::string> SelfUpdatePlatform::launcher_variable_prefixes() {
    // The installed executable is the native program itself, started by the shell, the Run
    // key or the installer: no launcher stands between them and sets variables for it.
    return {};
}

std::unique_ptr<HeldFile> SelfUpdatePlatform::hold_for_start(const std::string& path) {
    return std::make_unique<WindowsHeldFile>(path);
}

std::intptr_t SelfUpdatePlatform::start_elevated(HeldFile& file, const std::string& parameters) {
    std::wstring params = widen(parameters);
    return reinterpret_cast<std::intptr_t>(::ShellExecuteW(nullptr, L"runas", widen(file.path()).c_str(),
                                                           params.empty() ? nullptr : params.c_str(), nullptr,
                                                           SW_SHOWNORMAL));
}

SelfUpdatePlatform& self_update_platform() {
    static SelfUpdatePlatform system;
    SelfUpdatePlatform* d = g_self_update_double.load();
    return d ? *d : system;
}

void set_self_update_platform(SelfUpdatePlatform* platform) {
    g_self_update_double.store(platform);
}

}  // namespace tamvik::platform
