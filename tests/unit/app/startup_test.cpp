#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>

#include "app/startup.h"
#include "app/text.h"
#include "discovery/scan.h"
#include "platform/platform.h"

namespace tamvik {
namespace {

struct LauncherDouble : platform::SelfUpdatePlatform {
    std::vector<std::string> launcher_variable_prefixes() override { return {"TAMVIK_TESTLAUNCH_"}; }
};

std::string child_env() {
    auto run = platform::run_process({"/usr/bin/env"}, 10);
    EXPECT_TRUE(run.started) << run.error;
    EXPECT_EQ(run.exit_code, 0);
    return run.output;
}

TEST(ChildEnvironment, TokenAndLauncherVariablesReachNoChild) {
    setenv("TAMVIK_AGENT_TOKEN", "tok-secret-5", 1);
    setenv("TAMVIK_TESTLAUNCH_DIR", "x", 1);
    setenv("TAMVIK_TESTLAUNCHER", "kept", 1);  // another prefix
    setenv("TAMVIK_SERVER_URL", "wss://127.0.0.1:9/x", 1);
    ASSERT_NE(child_env().find("tok-secret-5"), std::string::npos) << "the check itself cannot see it";
    LauncherDouble launcher;
    platform::set_self_update_platform(&launcher);
    fix_child_environment();
    platform::set_self_update_platform(nullptr);

    EXPECT_EQ(getenv("TAMVIK_AGENT_TOKEN"), nullptr);
    EXPECT_EQ(getenv("TAMVIK_TESTLAUNCH_DIR"), nullptr);
    EXPECT_STREQ(getenv("TAMVIK_TESTLAUNCHER"), "kept");
    std::string env = child_env();
    EXPECT_EQ(env.find("tok-secret-5"), std::string::npos) << env;
    EXPECT_EQ(env.find("TAMVIK_TESTLAUNCH_DIR="), std::string::npos) << env;
    EXPECT_NE(env.find("\nTAMVIK_TESTLAUNCHER=kept\n"), std::string::npos) << env;
    EXPECT_NE(env.find("\nTAMVIK_SERVER_URL=wss://127.0.0.1:9/x\n"), std::string::npos) << env;
    // Fixed: a later change of the process environment reaches no child either.
    setenv("TAMVIK_AGENT_TOKEN", "tok-secret-6", 1);
    EXPECT_EQ(child_env().find("tok-secret-6"), std::string::npos);
}

// The UI loop stand-in: runs until asked to quit (or 10 s pass).
struct Ui {
    std::mutex m;
    std::condition_variable cv;
    bool quit_asked = false;
    int run() {
        std::unique_lock lock(m);
        return cv.wait_for(lock, std::chrono::seconds(10), [this] { return quit_asked; }) ? 7 : -1;
    }
    void quit() {
        std::lock_guard lock(m);
        quit_asked = true;
        cv.notify_all();
    }
};

TEST(TrayMode, AgentLoopFailureEndsTheUiAndReachesTheGuard) {
    Ui ui;
    try {
        run_beside_ui([] { throw std::runtime_error("agent loop broke"); }, [&] { return ui.run(); },
                      [&] { ui.quit(); });
        ADD_FAILURE() << "the failure was lost";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "agent loop broke");
    }
    EXPECT_TRUE(ui.quit_asked);

    // A loop that ends quietly ends the UI too, and the UI's status is main's; a quit that
    // fails (the UI already gone) changes nothing.
    Ui quiet;
    EXPECT_EQ(run_beside_ui([] {}, [&] { return quiet.run(); },
                            [&] {
                                quiet.quit();
                                throw std::runtime_error("no UI");
                            }),
              7);
}

TEST(TrayMode, QuitFromTheUiLetsTheAgentLoopCloseFirstWithinItsLimit) {
    // The agent loop's stand-in: runs until stopped, then takes `closing` to end (its close
    // frame). Shared, since a loop that outlives its limit ends after the test.
    struct Loop {
        std::mutex m;
        std::condition_variable cv;
        bool stop_asked = false, ended = false;
    };
    using namespace std::chrono_literals;
    for (auto [closing, limit, waits] : {std::tuple{100ms, 3000ms, true}, std::tuple{2000ms, 200ms, false}}) {
        auto loop = std::make_shared<Loop>();
        auto started = std::chrono::steady_clock::now();
        int status = run_beside_ui(
            [loop, closing] {
                std::unique_lock lock(loop->m);
                loop->cv.wait_for(lock, 10s, [&] { return loop->stop_asked; });
                lock.unlock();
                std::this_thread::sleep_for(closing);
                lock.lock();
                loop->ended = true;
            },
            [] { return 5; },  // the user chose Quit
            [] {},
            [loop] {
                std::lock_guard lock(loop->m);
                loop->stop_asked = true;
                loop->cv.notify_all();
            },
            limit);
        auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(status, 5);
        std::lock_guard lock(loop->m);
        EXPECT_TRUE(loop->stop_asked);
        EXPECT_EQ(loop->ended, waits)
            << "closing " << closing.count() << " ms, limit " << limit.count() << " ms";
        if (!waits) {
            EXPECT_LT(took, closing) << "waited past its limit";
        }
    }
}

TEST(Text, StripRemovesUnicodeWhiteSpace) {
    struct Case {
        const char* text;
        const char* stripped;
    } cases[] = {
        {" \t\r\ntok\v\f", "tok"},
        {"\xC2\xA0tok\xC2\xA0", "tok"},                              // no-break space
        {"\xE3\x80\x80\xE2\x80\x83tok\xE2\x80\xA9\xC2\x85", "tok"},  // ideographic, em, paragraph, NEL
        {"\xE2\x80\xAF\xE2\x81\x9F\xE1\x9A\x80tok\xE2\x80\x8A", "tok"},
        {"a\xC2\xA0 b", "a\xC2\xA0 b"},          // inside stays
        {"\xE2\x80\x8Btok", "\xE2\x80\x8Btok"},  // zero-width space is no white space
        {"\xEF\xBB\xBFtok", "\xEF\xBB\xBFtok"},  // nor is a byte-order mark
        {"tok\xC3\xA9", "tok\xC3\xA9"},
        // Broken UTF-8 is never taken for white space.
        {"\xA0tok\x85", "\xA0tok\x85"},
        {"tok\xE2\x80", "tok\xE2\x80"},
        {"\xC2\xA0\xC2", "\xC2"},
        {"\xC2\xA0 \xE3\x80\x80", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(strip(c.text), c.stripped) << c.text;
}

TEST(Text, ScanRangePaddedWithNoBreakSpaces) {
    auto net = discovery::_parse_private_network(
        "\xC2\xA0\xE2\x80\x8A"
        "192.168.7.0/24\xC2\xA0\xE3\x80\x80");
    EXPECT_EQ(net.text(), "192.168.7.0/24");
}

}  // namespace
}  // namespace tamvik
