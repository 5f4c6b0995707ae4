#include "server/worker.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <thread>

namespace tamvik::server {
namespace {

using namespace std::chrono_literals;

// Runs the coroutine on a fresh loop; afterwards keeps the loop alive a little longer, so
// that work still running on the pool can hand its (dropped) result back to a live loop.
template <class Body>
void run_on_loop(Body body, std::chrono::milliseconds linger = 0ms) {
    asio::io_context loop;
    std::exception_ptr failure;
    asio::co_spawn(loop, body(), [&](std::exception_ptr e) { failure = e; });
    loop.run_for(10s);
    if (linger > 0ms) {
        auto guard = asio::make_work_guard(loop);
        loop.restart();
        loop.run_for(linger);
    }
    if (failure) std::rethrow_exception(failure);
}

TEST(WorkerPool, ResultsErrorsAndCapturesBalanced) {
    auto shared = std::make_shared<int>(41);
    run_on_loop([shared]() -> asio::awaitable<void> {
        auto job = [shared] { return *shared + 1; };
        EXPECT_EQ(co_await on_worker(std::move(job)), 42);
        auto failing = []() -> int { throw std::runtime_error("probe failed"); };
        try {
            co_await on_worker(std::move(failing));
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "probe failed");
        }
        auto each = [shared](std::size_t i) -> int {
            if (i == 2) throw std::runtime_error("bad record");
            return static_cast<int>(i) * *shared;
        };
        auto outcomes = co_await on_worker_each(4, std::move(each));
        EXPECT_EQ(outcomes.size(), 4u);
        EXPECT_EQ(*outcomes[1].value, 41);
        EXPECT_EQ(*outcomes[3].value, 123);
        EXPECT_FALSE(outcomes[2].value);
        EXPECT_TRUE(outcomes[2].error);
        auto none = co_await on_worker_each(0, [](std::size_t) { return 0; });
        EXPECT_TRUE(none.empty());
    });
    // Every copy of the capture is gone once the jobs are done.
    for (int i = 0; i < 100 && shared.use_count() > 1; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(shared.use_count(), 1);
}

TEST(WorkerPool, CancelledAwaitResumesWithoutWaitingForTheWork) {
    using namespace asio::experimental::awaitable_operators;
    auto started = std::chrono::steady_clock::now();
    auto finished = std::make_shared<std::atomic<bool>>(false);
    run_on_loop(
        [finished, started]() -> asio::awaitable<void> {
            auto slow = [finished] {
                std::this_thread::sleep_for(1500ms);
                *finished = true;
                return 1;
            };
            asio::steady_timer timer(co_await asio::this_coro::executor, 100ms);
            // The timer wins; the worker's await is cancelled.
            auto winner = co_await (on_worker(std::move(slow)) || timer.async_wait(asio::use_awaitable));
            EXPECT_EQ(winner.index(), 1u);
            EXPECT_LT(std::chrono::steady_clock::now() - started, 1000ms);
            EXPECT_FALSE(*finished);
        },
        2500ms);
    EXPECT_TRUE(*finished) << "the work runs on to its end";
}

// A loop may be shut down and destroyed while the pool still runs what it handed over; the
// work must then finish without touching the loop or its timers.
TEST(WorkerPool, WorkOutlivesItsLoop) {
    auto started = std::make_shared<std::atomic<int>>(0);
    auto finished = std::make_shared<std::atomic<int>>(0);
    constexpr int rounds = 40;
    constexpr int jobs_per_round = 4;
    for (int round = 0; round < rounds; ++round) {
        asio::io_context loop;
        auto job = [started, finished] {
            ++*started;
            std::this_thread::sleep_for(20ms);
            ++*finished;
            return 1;
        };
        auto each = [job](std::size_t) { return job(); };
        asio::co_spawn(loop, on_worker(job), asio::detached);
        asio::co_spawn(loop, on_worker_each(3, std::move(each)), asio::detached);
        // Destroy the loop only once every job is running, so that all of them end after it.
        auto deadline = std::chrono::steady_clock::now() + 5s;
        while (*started < (round + 1) * jobs_per_round && std::chrono::steady_clock::now() < deadline)
            loop.run_for(1ms);
        ASSERT_EQ(*started, (round + 1) * jobs_per_round);
    }
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (*finished < rounds * jobs_per_round && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(*finished, rounds * jobs_per_round);
    // The jobs' last references go on the pool; give them a moment to let go.
    for (int i = 0; i < 100 && finished.use_count() > 1; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(finished.use_count(), 1);
}

}  // namespace
}  // namespace tamvik::server
