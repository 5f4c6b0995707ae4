// The Windows layer against the real system calls (run under Wine by ctest).
#include <gtest/gtest.h>
#include <winsock2.h>

#include <windows.h>

#include <shellapi.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "app/paths.h"
#include "app/token.h"
#include "checks/probe_socket.h"
#include "platform/async_process.h"
#include "platform/module.h"
#include "platform/net.h"
#include "platform/platform.h"
#include "platform/windows/wide.h"
#include "temp_folder.h"
#include "winrm/winrm_ntlm.h"

namespace tamvik::platform {
namespace {

class EnvRestore {
  public:
    explicit EnvRestore(std::string name) : name_(std::move(name)), old_(get_env(name_)) {}
    ~EnvRestore() {
        if (old_)
            set_env(name_, *old_);
        else
            unset_env(name_);
    }

  private:
    std::string name_;
    std::optional<std::string> old_;
};

bool is_folder(const std::string& path) {
    DWORD a = ::GetFileAttributesW(widen(path).c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

TEST(WindowsText, Utf8AndUtf16RoundTrip) {
    const std::string text = "Zo\u00eb \u65e5\u672c \U0001F600";
    std::wstring wide = widen(text);
    EXPECT_EQ(wide, L"Zo\u00eb \u65e5\u672c \U0001F600");
    EXPECT_EQ(narrow(wide), text);
    EXPECT_EQ(widen(""), L"");
}

TEST(WindowsText, ConsoleCodePageOutputBecomesUtf8) {
    // "Zoë" as a console program writes it in code page 437 and in 850, and a German
    // ping line in 850 ("Zeitüberschreitung").
    EXPECT_EQ(code_page_to_utf8("Zo\x89", 437), "Zo\u00eb");
    EXPECT_EQ(code_page_to_utf8("Zo\x89", 850), "Zo\u00eb");
    EXPECT_EQ(code_page_to_utf8("Zeit\x81"
                                "berschreitung",
                                850),
              "Zeit\u00fc"
              "berschreitung");
    EXPECT_EQ(code_page_to_utf8("plain ASCII\r\n", 437), "plain ASCII\r\n");
}

TEST(WindowsProcess, CommandLineQuotingSurvivesTheRuntimeSplit) {
    struct Case {
        std::vector<std::string> argv;
        std::wstring line;
    } cases[] = {
        {{"ping", "-n", "1"}, L"ping -n 1"},
        {{"a b"}, L"\"a b\""},
        {{""}, L"\"\""},
        {{"say \"hi\""}, L"\"say \\\"hi\\\"\""},
        {{"C:\\dir x\\"}, L"\"C:\\dir x\\\\\""},
        {{"C:\\plain\\"}, L"C:\\plain\\"},
        {{"Zo\u00eb"}, L"Zo\u00eb"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(command_line_of(c.argv), c.line);
        // What CommandLineToArgvW (the runtime's rules) makes of it must be the arguments again.
        std::wstring line = L"prog " + command_line_of(c.argv);
        int n = 0;
        wchar_t** args = ::CommandLineToArgvW(line.c_str(), &n);
        ASSERT_NE(args, nullptr);
        ASSERT_EQ(n, static_cast<int>(c.argv.size()) + 1);
        for (int i = 1; i < n; ++i)
            EXPECT_EQ(narrow(args[i]), c.argv[static_cast<std::size_t>(i - 1)]);
        ::LocalFree(args);
    }
}

TEST(WindowsProcess, SystemCommandRunsHiddenWithItsOutput) {
    auto r = run_process({"ping", "-n", "1", "-w", "1000", "127.0.0.1"}, 10);
    ASSERT_TRUE(r.started) << r.error;
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.output.find("127.0.0.1"), std::string::npos) << r.output;
    EXPECT_EQ(_no_window_kwargs().creation_flags, static_cast<std::uint32_t>(CREATE_NO_WINDOW));
}

TEST(WindowsProcess, ExitStatusAndMissingProgram) {
    auto r = run_process({"cmd", "/c", "exit 7"}, 10);
    ASSERT_TRUE(r.started) << r.error;
    EXPECT_EQ(r.exit_code, 7);
    auto missing = run_process({"no-such-program-here"}, 5);
    EXPECT_FALSE(missing.started);
    EXPECT_FALSE(missing.error.empty());
}

TEST(WindowsProcess, ProgramNeverComesFromTheAgentsOwnFolder) {
    // A "ping.exe" beside the executable (here: the test's) that is really cmd.exe.
    wchar_t sys[MAX_PATH];
    UINT n = ::GetSystemDirectoryW(sys, MAX_PATH);
    ASSERT_GT(n, 0u);
    std::wstring decoy = widen(executable_dir()) + L"\\ping.exe";
    ASSERT_TRUE(::CopyFileW((std::wstring(sys, n) + L"\\cmd.exe").c_str(), decoy.c_str(), FALSE));
    auto r = run_process({"ping", "-n", "1", "-w", "1000", "127.0.0.1"}, 10);
    ::DeleteFileW(decoy.c_str());
    ASSERT_TRUE(r.started) << r.error;
    EXPECT_NE(r.output.find("127.0.0.1"), std::string::npos) << r.output;
}

TEST(WindowsProcess, TimeLimitEndsTheWholeTree) {
    TempFolder dir;
    std::string marker = dir.path() + "\\late.txt";
    // cmd starts ping as a child; only if the child survives does the marker appear.
    auto start = std::chrono::steady_clock::now();
    auto r = run_process({"cmd", "/c", "ping -n 4 127.0.0.1 >NUL & echo late> \"" + marker + "\""}, 0.5);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r.started) << r.error;
    EXPECT_TRUE(r.timed_out);
    EXPECT_LT(took, std::chrono::seconds(3));
    std::this_thread::sleep_for(std::chrono::seconds(5));
    EXPECT_FALSE(path_exists(marker)) << "a child of the timed-out command lived on";
}

TEST(WindowsProcess, AsyncRunnerOutputExitAndTimeLimitOnTheLoop) {
    boost::asio::io_context loop;
    ProcessResult echoed, exited, limited;
    // Outside the coroutine: g++ 12 refuses string literals as initializers inside one.
    const std::vector<std::string> echo{"cmd", "/c", "echo async-ok"}, exit3{"cmd", "/c", "exit 3"},
        slow{"ping", "-n", "6", "127.0.0.1"};
    // Named, so that the captures outlive the coroutine that refers to them.
    auto commands = [&]() -> boost::asio::awaitable<void> {
        echoed = co_await run_process_async(echo, 10);
        exited = co_await run_process_async(exit3, 10);
        limited = co_await run_process_async(slow, 0.5);
    };
    boost::asio::co_spawn(loop, commands(), boost::asio::detached);
    auto start = std::chrono::steady_clock::now();
    loop.run_for(std::chrono::seconds(30));
    ASSERT_TRUE(echoed.started) << echoed.error;
    EXPECT_EQ(echoed.output, "async-ok\r\n");
    EXPECT_EQ(echoed.exit_code, 0);
    EXPECT_EQ(exited.exit_code, 3);
    EXPECT_TRUE(limited.timed_out);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
}

TEST(WindowsEnvironment, SetEmptyUnsetAndNonAscii) {
    const std::string name = "TAMVIK_T_ENV_" + std::to_string(::GetCurrentProcessId());
    EXPECT_FALSE(get_env(name));
    set_env(name, "Zo\u00eb");
    EXPECT_EQ(get_env(name), "Zo\u00eb");
    set_env(name, "");
    ASSERT_TRUE(get_env(name).has_value());
    EXPECT_EQ(*get_env(name), "");
    auto names = env_names();
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end());
    unset_env(name);
    EXPECT_FALSE(get_env(name));
}

TEST(WindowsEnvironment, ChildGetsTheFixedEnvironmentAsUtf16) {
    const std::string name = "TAMVIK_T_CHILD_" + std::to_string(::GetCurrentProcessId());
    auto child_has = [](const std::string& entry) {
        auto r = run_process({"cmd", "/c", "set"}, 10);
        EXPECT_TRUE(r.started) << r.error;
        return ("\r\n" + r.output).find("\r\n" + entry + "\r\n") != std::string::npos;
    };
    // Until it is fixed, a child sees the process environment of its start.
    set_env(name, "before");
    EXPECT_TRUE(child_has(name + "=before"));
    // Fixed: a later change of the process environment no longer reaches a child, and a
    // non-ASCII value arrives intact (cmd prints it in the console's code page).
    std::vector<std::string> entries = environment_entries();
    EXPECT_NE(std::find(entries.begin(), entries.end(), name + "=before"), entries.end());
    for (const std::string& e : entries)
        EXPECT_NE(e.front(), '=') << "a drive's current folder is no variable: " << e;
    std::erase(entries, name + "=before");
    entries.push_back(name + "=Zo\u00eb");
    set_child_environment(entries);
    set_env(name, "after");
    EXPECT_TRUE(child_has(name + "=Zo\u00eb"));
    EXPECT_FALSE(child_has(name + "=after"));
    set_child_environment(environment_entries());
    unset_env(name);
}

TEST(WindowsModule, SystemLibraryLoadsAndMissingOnesSayWhy) {
    Module kernel = Module::load("kernel32.dll");
    ASSERT_TRUE(kernel) << kernel.error();
    auto tick = kernel.function<decltype(&::GetTickCount64)>("GetTickCount64");
    ASSERT_NE(tick, nullptr) << kernel.error();
    EXPECT_GT(tick(), 0u);
    EXPECT_EQ(kernel.symbol("TamvikNoSuchFunction"), nullptr);
    EXPECT_NE(kernel.error().find("TamvikNoSuchFunction"), std::string::npos) << kernel.error();

    Module missing = Module::load("tamvik-not-installed.dll");
    EXPECT_FALSE(missing);
    EXPECT_NE(missing.error().find("tamvik-not-installed.dll"), std::string::npos) << missing.error();
    EXPECT_FALSE(Module::load(""));
}

TEST(WindowsFolders, DataFolderUnderLocalAppDataElseBesideTheExecutable) {
    EnvRestore keep("LOCALAPPDATA");
    TempFolder base;
    set_env("LOCALAPPDATA", base.path());
    std::string dir = _data_dir();
    EXPECT_EQ(dir, base.path() + "\\TamvikNetAgent");
    EXPECT_TRUE(is_folder(dir));

    for (bool empty : {true, false}) {
        if (empty)
            set_env("LOCALAPPDATA", "");
        else
            unset_env("LOCALAPPDATA");
        std::string fallback = _data_dir();
        EXPECT_EQ(fallback, executable_dir() + "\\TamvikNetAgent");
        EXPECT_TRUE(is_folder(fallback));
        ::RemoveDirectoryW(widen(fallback).c_str());
    }
}

TEST(WindowsFiles, TokenLineIsAppendedWithCrLf) {
    TempFolder dir;
    std::string path = dir.path() + "\\config.env";
    append_to_file(path, "TAMVIK_CHECK_INTERVAL_SECONDS=45");  // no line break at its end
    append_token_line(path, "tok-\u00eb");
    EXPECT_EQ(read_file(path), "TAMVIK_CHECK_INTERVAL_SECONDS=45\r\nTAMVIK_AGENT_TOKEN=tok-\u00eb\r\n");
    EXPECT_THROW(read_file(dir.path() + "\\missing.env"), std::system_error);
    EXPECT_THROW(append_to_file(dir.path() + "\\no-folder\\x.env", "x"), std::system_error);
}

TEST(WindowsIdentity, MachineGuidThroughTheRegistry) {
    auto id = machine_id_raw();
    ASSERT_TRUE(id.has_value());
    EXPECT_TRUE(
        std::regex_match(*id, std::regex("[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-"
                                         "[0-9a-fA-F]{12}")))
        << *id;
    EXPECT_FALSE(host_name().empty());
    EXPECT_TRUE(is_windows());
    EXPECT_EQ(null_device(), "NUL");
}

TEST(WindowsSockets, ConnectToListenerAndRefusedPort) {
    socket_handle l = open_socket(AF_INET, SOCK_STREAM, 0, false);
    ASSERT_NE(l, invalid_socket);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(l, 4), 0);
    socklen_t len = sizeof a;
    ASSERT_EQ(::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len), 0);
    int port = ntohs(a.sin_port);
    auto ok = checks::detail::connect_tcp("127.0.0.1", port, std::chrono::seconds(2));
    EXPECT_TRUE(ok.valid());
    close_socket(l);
    // The port is free again: nothing answers there now.
    auto refused = checks::detail::connect_tcp("127.0.0.1", port, std::chrono::seconds(2));
    EXPECT_FALSE(refused.valid());
}

TEST(WindowsNtlm, FirstTokenFromTheSystemProvider) {
    // Wine's provider needs winbind's ntlm_auth; Windows has its own.
    std::string token;
    try {
        checks::NtlmInitiator ntlm("TESTDOM\\alice", "S3cret-pw", "127.0.0.1");
        token = ntlm.step("");
        EXPECT_FALSE(ntlm.complete());
    } catch (const checks::WinrmError& e) {
        FAIL() << e.what();
    }
    ASSERT_GE(token.size(), 16u);
    EXPECT_EQ(token.substr(0, 8), std::string("NTLMSSP\0", 8));
    EXPECT_EQ(token[8], 1);  // NEGOTIATE
    std::uint32_t flags = 0;
    for (int i = 3; i >= 0; --i)
        flags = (flags << 8) | static_cast<unsigned char>(token[12 + i]);
    EXPECT_TRUE(flags & 0x20) << "no NEGOTIATE_SEAL";
    EXPECT_TRUE(flags & 0x10) << "no NEGOTIATE_SIGN";
}

}  // namespace
}  // namespace tamvik::platform
