#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"

using tamvik::platform::run_process;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

std::size_t open_fd_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

std::vector<std::string> sh(const std::string& script) {
    return {"/bin/sh", "-c", script};
}

}  // namespace

TEST(RunProcess, CapturesStdoutOnlyAndReportsExitStatus) {
    struct Case {
        std::string script;
        int exit_code;
        std::string output;
    } cases[] = {
        {"printf 'out\\n'; printf 'err\\n' >&2", 0, "out\n"},
        {"printf partial; exit 3", 3, "partial"},
        // Standard input is /dev/null: cat ends at once instead of waiting for a terminal.
        {"cat; echo done", 0, "done\n"},
        {"readlink /proc/self/fd/0 /proc/self/fd/2", 0, "/dev/null\n/dev/null\n"},
        {"kill -TERM $$", -SIGTERM, ""},
    };
    for (const auto& c : cases) {
        auto r = run_process(sh(c.script), 5);
        EXPECT_TRUE(r.started) << c.script;
        EXPECT_FALSE(r.timed_out) << c.script;
        EXPECT_EQ(r.exit_code, c.exit_code) << c.script;
        EXPECT_EQ(r.output, c.output) << c.script;
    }
}

TEST(RunProcess, LooksUpTheProgramOnThePath) {
    auto r = run_process({"echo", "from", "path"}, 5);
    EXPECT_TRUE(r.started);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.output, "from path\n");
}

TEST(RunProcess, MissingProgramIsNotStarted) {
    for (auto argv : {std::vector<std::string>{"tamvik-no-such-program-here"},
                      std::vector<std::string>{"/nonexistent/dir/prog", "x"}, std::vector<std::string>{}}) {
        auto r = run_process(argv, 2);
        EXPECT_FALSE(r.started);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.output, "");
    }
}

TEST(RunProcess, OutputLargerThanThePipeBufferIsComplete) {
    auto r = run_process(sh("head -c 300000 /dev/zero | tr '\\0' x"), 10);
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.output, std::string(300000, 'x'));
}

TEST(RunProcess, KillsAndReapsAtTheTimeLimit) {
    auto start = Clock::now();
    // The child prints its pid, then sleeps far past the limit.
    auto r = run_process(sh("echo $$; exec sleep 30"), 0.5);
    double took = seconds_since(start);
    EXPECT_TRUE(r.started);
    EXPECT_TRUE(r.timed_out);
    EXPECT_GE(took, 0.45);
    EXPECT_LT(took, 2.0);
    ASSERT_FALSE(r.output.empty());
    pid_t pid = std::stoi(r.output);
    // Killed and reaped: the pid is gone, not a zombie.
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

TEST(RunProcess, ReturnsWhenTheProgramEndsEvenIfItsChildHoldsThePipe) {
    auto start = Clock::now();
    auto r = run_process(sh("sleep 3 & echo started"), 10);
    EXPECT_LT(seconds_since(start), 2.0);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.output, "started\n");
}

TEST(RunProcess, ChildSeesOnlyItsThreeStandardDescriptors) {
    // Anything else open in the agent (sockets, pipes of concurrent runs) must not reach it.
    std::vector<int> leaked;
    for (int i = 0; i < 3; ++i) {
        int p[2];
        ASSERT_EQ(::pipe(p), 0);  // deliberately without close-on-exec
        leaked.push_back(p[0]);
        leaked.push_back(p[1]);
    }
    auto r = run_process({"ls", "/proc/self/fd"}, 5);
    for (int fd : leaked)
        ::close(fd);
    ASSERT_EQ(r.exit_code, 0);
    std::istringstream in(r.output);
    std::set<std::string> fds;
    for (std::string s; in >> s;)
        fds.insert(s);
    // ls itself holds one more descriptor for reading the directory.
    fds.erase("0");
    fds.erase("1");
    fds.erase("2");
    EXPECT_LE(fds.size(), 1u) << r.output;
}

TEST(RunProcess, ManyThreadsAtOnceKeepTheirOwnOutputAndLeakNothing) {
    std::size_t before = open_fd_count();
    constexpr int kThreads = 24;
    std::vector<tamvik::platform::ProcessResult> results(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([i, &results] {
            // Half of them run into their limit while the others start and end.
            std::string script = i % 2 ? "echo id-" + std::to_string(i) + "; sleep 0.2"
                                       : "echo id-" + std::to_string(i) + "; exec sleep 10";
            results[i] = run_process(sh(script), i % 2 ? 5.0 : 0.6);
        });
    }
    for (auto& t : threads)
        t.join();
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(results[i].output, "id-" + std::to_string(i) + "\n");
        EXPECT_EQ(results[i].timed_out, i % 2 == 0) << i;
    }
    EXPECT_EQ(open_fd_count(), before);
}
