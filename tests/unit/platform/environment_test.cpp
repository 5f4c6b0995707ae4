#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/platform.h"

namespace {

std::string env_of_child() {
    auto run = tamvik::platform::run_process({"/usr/bin/env"}, 10);
    EXPECT_TRUE(run.started) << run.error;
    return run.output;
}

TEST(ChildEnvironment, UntilFixedAChildGetsTheProcessEnvironmentOfItsStart) {
    setenv("TAMVIK_TEST_ENV", "one", 1);
    EXPECT_NE(env_of_child().find("\nTAMVIK_TEST_ENV=one\n"), std::string::npos);
    setenv("TAMVIK_TEST_ENV", "two", 1);
    EXPECT_NE(env_of_child().find("\nTAMVIK_TEST_ENV=two\n"), std::string::npos);
    auto entries = tamvik::platform::environment_entries();
    EXPECT_NE(std::find(entries.begin(), entries.end(), "TAMVIK_TEST_ENV=two"), entries.end());
}

// SigIgn of /proc/<pid>/status: the signals a process ignores, as a hexadecimal mask.
bool ignores_sigpipe(const std::string& status) {
    std::istringstream in(status);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("SigIgn:", 0) == 0)
            return (std::stoull(line.substr(7), nullptr, 16) >> (SIGPIPE - 1)) & 1;
    ADD_FAILURE() << "no SigIgn line in " << status;
    return true;
}

TEST(ChildEnvironment, FixedEnvironmentAndDefaultSignalsForCommandsAndBrowsers) {
    tamvik::platform::keep_running_on_broken_pipe();
    auto dir = std::filesystem::temp_directory_path() / ("tamvik-childenv-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    auto out = dir / "browser.out";
    auto browser = dir / "browser.sh";
    {
        std::ofstream(browser) << "#!/bin/sh\n{ env; echo ---; grep SigIgn /proc/$$/status; } > "
                               << out.string() << ".tmp && mv " << out.string() << ".tmp " << out.string()
                               << "\n";
    }
    std::filesystem::permissions(browser, std::filesystem::perms::owner_all);
    setenv("BROWSER", browser.c_str(), 1);

    tamvik::platform::set_child_environment({"PATH=/usr/bin:/bin", "TAMVIK_TEST_ONLY=1"});
    setenv("TAMVIK_TEST_LATER", "x", 1);
    EXPECT_EQ(env_of_child(), "PATH=/usr/bin:/bin\nTAMVIK_TEST_ONLY=1\n");
    auto status = tamvik::platform::run_process({"/bin/sh", "-c", "grep SigIgn /proc/$$/status"}, 10);
    EXPECT_FALSE(ignores_sigpipe(status.output)) << status.output;

    ASSERT_TRUE(tamvik::platform::open_in_browser("https://127.0.0.1:9/x"));
    std::string got;
    for (int i = 0; i < 200 && got.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::ifstream in(out);
        got.assign(std::istreambuf_iterator<char>(in), {});
    }
    auto sep = got.find("---\n");
    ASSERT_NE(sep, std::string::npos) << "the browser stand-in did not run: " << got;
    // The shell adds PWD (and may add SHLVL, _); nothing of the agent's own environment.
    std::string env = got.substr(0, sep);
    EXPECT_NE(env.find("TAMVIK_TEST_ONLY=1\n"), std::string::npos) << env;
    EXPECT_EQ(env.find("TAMVIK_TEST_LATER"), std::string::npos) << env;
    EXPECT_EQ(env.find("BROWSER="), std::string::npos) << env;
    EXPECT_FALSE(ignores_sigpipe(got.substr(sep))) << got;
    // Later tests in this process start programs with the environment as it is.
    unsetenv("BROWSER");
    unsetenv("TAMVIK_TEST_LATER");
    tamvik::platform::set_child_environment(tamvik::platform::environment_entries());
    std::filesystem::remove_all(dir);
}

}  // namespace
