// Self-update on Windows against the real system calls (run under Wine by ctest): the held
// installer, the shell start, how the installed copy is recognised, and the update thread's
// files in a temporary folder whose name is not ASCII. The installer itself is tested end to
// end by tests/e2e/test_windows_update.py.
#include <gtest/gtest.h>
#include <winsock2.h>

#include <windows.h>

#include <wincrypt.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "app/status.h"
#include "desktop/update.h"
#include "platform/platform.h"
#include "platform/windows/install_location.h"
#include "platform/windows/wide.h"
#include "temp_folder.h"

namespace tamvik::platform {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Named with letters that no ANSI code page of a Western system holds, so that a narrow file
// call would miss it.
class UpdateFolder : public TempFolder {
  public:
    UpdateFolder() : TempFolder("tamvik-upd-Zo\u00eb-\u65e5\u672c-") {}
};

void write_bytes(const std::string& path, const std::string& data) {
    std::ofstream(std::filesystem::path(widen(path)), std::ios::binary) << data;
}

bool exists(const std::string& path) {
    return ::GetFileAttributesW(widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

TEST(WindowsSelfUpdate, HeldInstallerCanBeReadButNotChangedRenamedOrDeleted) {
    UpdateFolder dir;
    const std::string path = dir.path() + "\\BrindellAgentSetup-1.21.0.exe";
    write_bytes(path, "verified bytes");
    {
        auto held = SelfUpdatePlatform().hold_for_start(path);
        HANDLE w = ::CreateFileW(widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_EXISTING, 0, nullptr);
        EXPECT_EQ(w, INVALID_HANDLE_VALUE) << "opened for writing while held";
        if (w != INVALID_HANDLE_VALUE) ::CloseHandle(w);
        EXPECT_FALSE(::DeleteFileW(widen(path).c_str())) << "deleted while held";
        EXPECT_FALSE(::MoveFileW(widen(path).c_str(), widen(path + ".moved").c_str()))
            << "renamed while held";
        // Another reader (the system's loader, a virus scanner) is not kept out.
        HANDLE r = ::CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                 0, nullptr);
        EXPECT_NE(r, INVALID_HANDLE_VALUE);
        if (r != INVALID_HANDLE_VALUE) ::CloseHandle(r);
        char buf[64];
        std::string seen;
        for (std::size_t n; (n = held->read(buf, 5)) > 0;)
            seen.append(buf, n);
        EXPECT_EQ(seen, "verified bytes");
    }
    EXPECT_TRUE(remove_file(path)) << "still held after release";
    EXPECT_FALSE(exists(path));
    EXPECT_FALSE(remove_file(path));
}

TEST(WindowsSelfUpdate, ShellStartsTheHeldFileElevatedWithItsParameters) {
    // A copy of the system's command interpreter stands in for the installer: it writes
    // the command line it was given into a file.
    UpdateFolder dir;
    const std::string exe = dir.path() + "\\BrindellAgentSetup-1.21.0.exe";
    wchar_t system[MAX_PATH];
    ASSERT_GT(::GetSystemDirectoryW(system, MAX_PATH), 0u);
    ASSERT_TRUE(::CopyFileW((std::wstring(system) + L"\\cmd.exe").c_str(), widen(exe).c_str(), FALSE));
    const std::string out = dir.path() + "\\out put.txt";
    const std::string params = "/d /c echo /LOG=\"C:\\path with space\\x.log\"> \"" + out + "\"";
    auto held = SelfUpdatePlatform().hold_for_start(exe);
    std::intptr_t result = SelfUpdatePlatform().start_elevated(*held, params);
    EXPECT_GT(result, 32);
    held.reset();
    auto deadline = Clock::now() + std::chrono::seconds(20);
    std::string text;
    while (Clock::now() < deadline) {
        if (exists(out)) {
            text = read_file(out);
            if (!text.empty()) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(text, "/LOG=\"C:\\path with space\\x.log\"\r\n");

    // A file that is not there starts nothing, and says so in the shell's way.
    struct Missing : HeldFile {
        std::string p;
        const std::string& path() const override { return p; }
        std::size_t read(char*, std::size_t) override { return 0; }
    } missing;
    missing.p = dir.path() + "\\no-such-installer.exe";
    EXPECT_LE(SelfUpdatePlatform().start_elevated(missing, ""), 32);
}

// Sets or removes the installer's record of its folder for one test, and puts back what was
// there before.
class InstallRecord {
  public:
    InstallRecord() {
        HKEY key = nullptr;
        if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, INSTALL_KEY, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key) ==
            ERROR_SUCCESS) {
            existed_ = true;
            wchar_t buf[1024];
            DWORD bytes = sizeof buf, type = 0;
            if (::RegQueryValueExW(key, INSTALL_LOCATION_VALUE, nullptr, &type, reinterpret_cast<BYTE*>(buf),
                                   &bytes) == ERROR_SUCCESS &&
                type == REG_SZ)
                old_ = std::wstring(buf, bytes / sizeof(wchar_t));
            ::RegCloseKey(key);
        }
    }
    ~InstallRecord() {
        if (old_)
            set(*old_);
        else if (existed_)
            clear_value();
        else
            ::RegDeleteKeyExW(HKEY_LOCAL_MACHINE, INSTALL_KEY, KEY_WOW64_64KEY, 0);
    }
    void set(const std::wstring& folder) {
        HKEY key = nullptr;
        ASSERT_EQ(::RegCreateKeyExW(HKEY_LOCAL_MACHINE, INSTALL_KEY, 0, nullptr, 0,
                                    KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        ::RegSetValueExW(key, INSTALL_LOCATION_VALUE, 0, REG_SZ,
                         reinterpret_cast<const BYTE*>(folder.c_str()),
                         static_cast<DWORD>((folder.size() + 1) * sizeof(wchar_t)));
        ::RegCloseKey(key);
    }
    void clear_value() {
        HKEY key = nullptr;
        if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, INSTALL_KEY, 0, KEY_SET_VALUE | KEY_WOW64_64KEY, &key) ==
            ERROR_SUCCESS) {
            ::RegDeleteValueW(key, INSTALL_LOCATION_VALUE);
            ::RegCloseKey(key);
        }
    }

  private:
    bool existed_ = false;
    std::optional<std::wstring> old_;
};

std::wstring upper(std::wstring s) {
    for (wchar_t& c : s)
        c = static_cast<wchar_t>(::towupper(c));
    return s;
}

TEST(WindowsSelfUpdate, PackagedOnlyInTheFolderTheInstallerRecorded) {
    InstallRecord record;
    const std::wstring own = widen(executable_dir());
    wchar_t short_name[MAX_PATH];
    DWORD n = ::GetShortPathNameW(own.c_str(), short_name, MAX_PATH);
    UpdateFolder elsewhere;
    struct Case {
        std::optional<std::wstring> recorded;
        bool packaged;
    };
    const Case cases[] = {
        {own, true},
        {upper(own) + L"\\", true},
        {own + L"\\.\\", true},
        {n > 0 && n < MAX_PATH ? std::wstring(short_name, n) : own, true},
        {widen(elsewhere.path()), false},
        {own + L"\\no-such-folder", false},
        {own.substr(0, own.find_last_of(L'\\')), false},  // the folder above
        {L"", false},
        {std::nullopt, false},
    };
    for (const Case& c : cases) {
        if (c.recorded)
            record.set(*c.recorded);
        else
            record.clear_value();
        EXPECT_EQ(SelfUpdatePlatform().windows_and_packaged(), c.packaged)
            << (c.recorded ? narrow(*c.recorded) : "(no value)");
    }
    EXPECT_TRUE(same_folder(executable_dir(), executable_dir()));
    EXPECT_FALSE(same_folder("", ""));
}

// A local HTTP server that answers every request the same way: the whole body, a body cut
// short, or headers and then silence.
class OneAnswerServer {
  public:
    enum class Mode { whole, cut, stall };
    OneAnswerServer(std::string body, Mode mode)
        : body_(std::move(body)), mode_(mode), acceptor_(io_, {asio::ip::address_v4::loopback(), 0}) {
        thread_ = std::thread([this] { serve(); });
    }
    ~OneAnswerServer() {
        stop_ = true;
        // A connection of its own wakes the accept that the server thread waits in.
        boost::system::error_code ec;
        asio::ip::tcp::socket wake(io_);
        wake.connect(acceptor_.local_endpoint(), ec);
        thread_.join();
    }
    std::string url() const {
        return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/setup.exe";
    }

  private:
    void serve() {
        while (!stop_) {
            asio::ip::tcp::socket s(io_);
            boost::system::error_code ec;
            acceptor_.accept(s, ec);
            if (ec || stop_) return;
            asio::streambuf req;
            asio::read_until(s, req, "\r\n\r\n", ec);
            std::size_t announced = mode_ == Mode::whole ? body_.size() : body_.size() + 1000;
            std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(announced) +
                               "\r\nConnection: close\r\n\r\n";
            asio::write(s, asio::buffer(head), ec);
            asio::write(s, asio::buffer(body_.data(), mode_ == Mode::stall ? body_.size() / 2 : body_.size()),
                        ec);
            if (mode_ == Mode::stall) {
                auto until = Clock::now() + std::chrono::seconds(10);
                while (!stop_ && Clock::now() < until)
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
    }
    std::string body_;
    Mode mode_;
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

std::mutex g_events_mutex;
std::vector<std::string> g_events;
void record(std::string e) {
    std::lock_guard<std::mutex> lock(g_events_mutex);
    g_events.push_back(std::move(e));
}
const TrayIcon g_icon{[](const std::string& t) { record("status: " + t); },
                      [](const std::string&, const std::string& m) { record("notify: " + m); }, [] {},
                      [] { record("quit"); }};

// The shell start as a user who declines the elevation sees it.
struct DecliningShell : SelfUpdatePlatform {
    std::vector<std::string> started;
    bool windows_and_packaged() override { return true; }
    std::intptr_t start_elevated(HeldFile& file, const std::string& parameters) override {
        started.push_back(file.path() + "|" + parameters);
        return 5;  // SE_ERR_ACCESSDENIED
    }
};

// The system's own SHA-256, independent of the agent's.
std::string sha256_of(const std::string& data) {
    HCRYPTPROV prov = 0;
    HCRYPTHASH hash = 0;
    std::string out;
    if (::CryptAcquireContextW(&prov, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT) &&
        ::CryptCreateHash(prov, CALG_SHA_256, 0, 0, &hash) &&
        ::CryptHashData(hash, reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size()),
                        0)) {
        BYTE md[32];
        DWORD len = sizeof md;
        if (::CryptGetHashParam(hash, HP_HASHVAL, md, &len, 0)) {
            static const char* digits = "0123456789abcdef";
            for (DWORD i = 0; i < len; ++i) {
                out += digits[md[i] >> 4];
                out += digits[md[i] & 15];
            }
        }
    }
    if (hash) ::CryptDestroyHash(hash);
    if (prov) ::CryptReleaseContext(prov, 0);
    return out;
}

TEST(WindowsSelfUpdate, UpdateThreadLeavesOnlyAVerifiedInstallerAndKeepsRunningWhenDeclined) {
    std::string body(600000, '\0');
    for (std::size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<char>((i * 7919) >> 3);
    const std::string digest = sha256_of(body);
    ASSERT_EQ(digest.size(), 64u);

    struct Case {
        const char* name;
        OneAnswerServer::Mode mode;
        std::string expected_digest;
        bool file_stays;
        std::string last_notice;
        std::string last_status;
    };
    const std::string failed = "Couldn't download the update (";
    const Case cases[] = {
        {"declined", OneAnswerServer::Mode::whole, digest, true,
         "Update cancelled \u2014 the installer wasn't allowed to start. You can try again from the tray "
         "menu.",
         "Brindell Agent \u2014 update to v1.21.0 cancelled"},
        {"wrong digest", OneAnswerServer::Mode::whole, std::string(64, 'a'), false,
         "The downloaded update didn't match the published checksum, so it was not installed. Please try "
         "again "
         "later.",
         "Brindell Agent \u2014 update failed (checksum)"},
        {"cut", OneAnswerServer::Mode::cut, digest, false,
         failed + "ConnectionError). The current version keeps running; try again later.",
         "Brindell Agent \u2014 update failed"},
        {"stalled", OneAnswerServer::Mode::stall, digest, false,
         failed + "TimeoutError). The current version keeps running; try again later.",
         "Brindell Agent \u2014 update failed"},
    };
    set_tray_icon(&g_icon);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OneAnswerServer server(body, c.mode);
        DecliningShell shell;
        set_self_update_platform(&shell);
        desktop::reset_update_state_for_tests();
        json::Value v("1.21.0"), u(server.url()), s(c.expected_digest);
        desktop::_handle_update_available(&v, nullptr, &u, &s);
        {
            std::lock_guard<std::mutex> lock(g_events_mutex);
            g_events.clear();
        }
        UpdateFolder temp;
        desktop::UpdateConfig config;
        config.temp_dir = temp.path();
        config.read_timeout_s = 1;
        config.quit_delay_s = 0;
        ASSERT_TRUE(desktop::start_update_thread(config));
        auto deadline = Clock::now() + std::chrono::seconds(30);
        while (desktop::update_in_progress() && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_FALSE(desktop::update_in_progress());
        set_self_update_platform(nullptr);

        const std::string installer = temp.path() + "\\BrindellAgentSetup-1.21.0.exe";
        EXPECT_EQ(exists(installer), c.file_stays);
        if (c.file_stays) {
            EXPECT_EQ(read_file(installer), body);
            ASSERT_EQ(shell.started.size(), 1u);
            EXPECT_EQ(
                shell.started[0],
                installer + "|" + desktop::installer_parameters(temp.path() + "\\BrindellAgentUpdate.log"));
        } else {
            EXPECT_TRUE(shell.started.empty());
        }
        std::lock_guard<std::mutex> lock(g_events_mutex);
        ASSERT_EQ(g_events.size(), 4u);
        EXPECT_EQ(g_events[2], "notify: " + c.last_notice);
        EXPECT_EQ(g_events[3], "status: " + c.last_status);
        for (const std::string& e : g_events)
            EXPECT_NE(e, "quit") << "the agent quit without an installer running";
    }
    set_tray_icon(nullptr);
    desktop::reset_update_state_for_tests();
}

}  // namespace
}  // namespace tamvik::platform
