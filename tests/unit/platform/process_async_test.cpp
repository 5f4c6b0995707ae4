// The asynchronous process runner: the blocking runner's contract, with every wait on one
// event loop thread.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/async_process.h"

namespace {

namespace asio = boost::asio;
using tamvik::platform::ProcessResult;
using tamvik::platform::run_process_async;
using Clock = std::chrono::steady_clock;

std::vector<std::string> sh(const std::string& script) {
    return {"/bin/sh", "-c", script};
}

std::size_t open_fd_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

// Runs every command at once on one loop thread; their results in order.
std::vector<ProcessResult> run_all(const std::vector<std::pair<std::vector<std::string>, double>>& commands) {
    asio::io_context loop(1);
    std::vector<ProcessResult> results(commands.size());
    std::size_t done = 0;
    for (std::size_t i = 0; i < commands.size(); ++i)
        asio::co_spawn(loop, run_process_async(commands[i].first, commands[i].second),
                       [&results, &done, i](std::exception_ptr e, ProcessResult r) {
                           EXPECT_FALSE(e);
                           results[i] = std::move(r);
                           ++done;
                       });
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (done < commands.size() && Clock::now() < deadline)
        loop.run_one_for(std::chrono::milliseconds(50));
    EXPECT_EQ(done, commands.size()) << "not every command ended within 30 s";
    return results;
}

TEST(RunProcessAsync, OutputExitStatusTimeLimitAndMissingProgramSideBySide) {
    const auto fds_before = open_fd_count();
    auto started = Clock::now();
    auto r = run_all({
        {sh("echo out; echo err >&2; exit 3"), 10},
        {sh("head -c 200000 /dev/zero | tr '\\0' x"), 10},
        {sh("sleep 30"), 0.5},
        {{"/nonexistent/program"}, 10},
        // Its own child keeps the pipe open: the run ends when the program does.
        {sh("sleep 30 & echo parent"), 10},
    });
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - started).count(), 10.0)
        << "the commands did not run side by side";
    EXPECT_TRUE(r[0].started);
    EXPECT_EQ(r[0].exit_code, 3);
    EXPECT_EQ(r[0].output, "out\n");
    EXPECT_EQ(r[1].output.size(), 200000u);
    EXPECT_EQ(r[1].output.find_first_not_of('x'), std::string::npos);
    EXPECT_EQ(r[1].exit_code, 0);
    EXPECT_TRUE(r[2].timed_out);
    EXPECT_FALSE(r[3].started);
    EXPECT_FALSE(r[3].error.empty());
    EXPECT_FALSE(r[4].timed_out);
    EXPECT_EQ(r[4].exit_code, 0);
    EXPECT_EQ(r[4].output, "parent\n");
    EXPECT_EQ(open_fd_count(), fds_before) << "a pipe or process descriptor was left open";
}

TEST(RunProcessAsync, CancellingTheCallerKillsAndReapsTheCommand) {
    auto pid_file = std::filesystem::temp_directory_path() / ("async-run-" + std::to_string(::getpid()));
    std::filesystem::remove(pid_file);
    asio::io_context loop(1);
    asio::cancellation_signal cancel;
    bool ended = false;
    asio::co_spawn(loop, run_process_async(sh("echo $$ > " + pid_file.string() + "; exec sleep 30"), 60),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, ProcessResult) {
                       ended = true;
                       EXPECT_TRUE(e);
                   }));
    pid_t pid = 0;
    for (int i = 0; i < 500 && pid == 0; ++i) {
        loop.run_for(std::chrono::milliseconds(10));
        std::ifstream in(pid_file);
        if (!(in >> pid)) pid = 0;
    }
    ASSERT_GT(pid, 0) << "the command did not start";
    cancel.emit(asio::cancellation_type::terminal);
    for (int i = 0; i < 500 && !(ended && ::kill(pid, 0) != 0); ++i)
        loop.run_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(ended);
    EXPECT_NE(::kill(pid, 0), 0) << "the command outlived its cancelled caller (or was not reaped)";
    std::filesystem::remove(pid_file);
}

}  // namespace
