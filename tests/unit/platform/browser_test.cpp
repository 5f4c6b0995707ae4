// open_in_browser with $BROWSER pointing at stand-ins of the test's own: which addresses it
// hands on, and that started browsers are reaped without holding a thread each.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"

using tamvik::platform::open_in_browser;

namespace {

using Clock = std::chrono::steady_clock;

class Browser : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/tamvik-browser-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        const char* old = std::getenv("BROWSER");
        if (old) old_browser_ = old;
    }
    void TearDown() override {
        if (old_browser_)
            ::setenv("BROWSER", old_browser_->c_str(), 1);
        else
            ::unsetenv("BROWSER");
        std::filesystem::remove_all(dir_);
    }

    // A stand-in browser that runs `body` (a shell script; "$1" is the address).
    std::string browser(const std::string& name, const std::string& body) {
        std::string path = dir_ + "/" + name;
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        ::setenv("BROWSER", path.c_str(), 1);
        return path;
    }

    static std::vector<std::string> lines(const std::string& path) {
        std::vector<std::string> out;
        std::ifstream in(path);
        for (std::string l; std::getline(in, l);)
            out.push_back(l);
        return out;
    }

    std::string dir_;
    std::optional<std::string> old_browser_;
};

std::size_t thread_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task"))
        ++n;
    return n;
}

// Our children (live or zombie) whose command name is `comm`.
std::vector<pid_t> children_named(const std::string& comm) {
    std::vector<pid_t> out;
    for (auto& e : std::filesystem::directory_iterator("/proc")) {
        std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(e.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state;
        pid_t ppid;
        rest >> state >> ppid;
        if (ppid == ::getpid() && stat.substr(open + 1, close - open - 1) == comm)
            out.push_back(std::stoi(name));
    }
    return out;
}

}  // namespace

// The only guard on an address the server sends: web and mail addresses go to the browser
// unchanged; files, scripts, option-like texts and anything else never start it.
TEST_F(Browser, OnlyWebAndMailAddressesAreHandedOn) {
    std::string log = dir_ + "/opened.log";
    browser("record-browser", "printf '%s\\n' \"$1\" >> '" + log + "'");
    struct Case {
        std::string url;
        bool opened;
    } cases[] = {
        {"https://app.brindell.example/app/devices", true},
        {"HTTPS://APP.BRINDELL.EXAMPLE/", true},
        {"Http://127.0.0.1:8080/x?y=1", true},
        {"mailto:support@brindell.example", true},
        {"MAILTO:support@brindell.example", true},
        {"file:///etc/passwd", false},
        {"FILE:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"JavaScript:alert(1)", false},
        {"-https://app.brindell.example/", false},
        {"--new-window", false},
        {" https://app.brindell.example/", false},
        {"https:/app.brindell.example/", false},
        {"https://", false},
        {"mailto:", false},
        {"ftp://example.org/", false},
        {"data:text/html,<b>x</b>", false},
        {"app.brindell.example", false},
        {"", false},
    };
    std::vector<std::string> want;
    for (const auto& c : cases) {
        EXPECT_EQ(open_in_browser(c.url), c.opened) << c.url;
        if (c.opened) want.push_back(c.url);
    }
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (lines(log).size() < want.size() && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // room for a wrong extra one
    auto got = lines(log);
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
}

TEST_F(Browser, StartedBrowsersAreReapedWithoutAThreadEach) {
    // Browsers that stay open until the test lets them go (at most 20 s).
    std::string release = dir_ + "/release";
    browser("held-browser",
            "i=0; while [ ! -e '" + release + "' ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done");
    ASSERT_TRUE(open_in_browser("https://app.brindell.example/first"));  // whatever starts once
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::size_t threads_before = thread_count();

    constexpr int kBrowsers = 12;
    for (int i = 0; i < kBrowsers; ++i)
        ASSERT_TRUE(open_in_browser("https://app.brindell.example/" + std::to_string(i)));
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (children_named("held-browser").size() < kBrowsers + 1 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(children_named("held-browser").size(), kBrowsers + 1u);
    EXPECT_EQ(thread_count(), threads_before) << "running browsers hold threads";

    std::ofstream(release) << "";
    deadline = Clock::now() + std::chrono::seconds(10);
    while (!children_named("held-browser").empty() && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(children_named("held-browser").empty()) << "ended browsers are left as zombies";
    EXPECT_EQ(thread_count(), threads_before);
}
