// The worker pool and the one way the agent loop hands blocking work to it.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

namespace tamvik::server {

namespace asio = boost::asio;

// min(32, logical processors + 4) threads, created on first use, living with the process.
asio::thread_pool& worker_pool();
std::size_t worker_pool_size();

namespace detail {
template <class R>
struct WorkerState {
    explicit WorkerState(asio::any_io_executor ex) : timer(ex, asio::steady_timer::time_point::max()) {}
    asio::steady_timer timer;  // cancelled on the loop once the result is in
    bool done = false;
    std::exception_ptr error;
    std::conditional_t<std::is_void_v<R>, char, std::optional<R>> result;
};
}  // namespace detail

// Runs fn() on the worker pool and awaits its result without blocking the loop. When the
// awaiting coroutine is cancelled it resumes at once with operation_aborted; the work runs
// on to its end and its result is dropped.
//
// Name the callable before the co_await and pass it with std::move: g++ 12 destroys a lambda
// expression written inside a co_await expression twice (a use-after-free of its captures).
template <class F>
auto on_worker(F fn) -> asio::awaitable<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    auto ex = co_await asio::this_coro::executor;
    auto state = std::make_shared<detail::WorkerState<R>>(ex);
    asio::post(worker_pool(), [state, fn = std::move(fn)]() mutable {
        std::exception_ptr error;
        std::conditional_t<std::is_void_v<R>, char, std::optional<R>> result{};
        try {
            if constexpr (std::is_void_v<R>)
                fn();
            else
                result.emplace(fn());
        } catch (...) {
            error = std::current_exception();
        }
        asio::post(state->timer.get_executor(), [state, error, result = std::move(result)]() mutable {
            state->done = true;
            state->error = error;
            state->result = std::move(result);
            state->timer.cancel();
        });
    });
    co_await state->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!state->done) throw boost::system::system_error(asio::error::operation_aborted);
    if (state->error) std::rethrow_exception(state->error);
    if constexpr (!std::is_void_v<R>) co_return std::move(*state->result);
}

// The outcome of one job of a batch: its result, or the failure it ended with.
template <class R>
struct Outcome {
    std::optional<R> value;
    std::exception_ptr error;
};

// Runs fn(0) ... fn(count - 1) on the worker pool at once and awaits them all. Cancelling
// the awaiting coroutine resumes it at once; jobs still running finish and are dropped.
template <class F>
auto on_worker_each(std::size_t count, F fn)
    -> asio::awaitable<std::vector<Outcome<std::invoke_result_t<F&, std::size_t>>>> {
    using R = std::invoke_result_t<F&, std::size_t>;
    struct Batch {
        explicit Batch(asio::any_io_executor ex, std::size_t n)
            : timer(ex, asio::steady_timer::time_point::max()), outcomes(n), remaining(n) {}
        asio::steady_timer timer;
        std::vector<Outcome<R>> outcomes;
        std::atomic<std::size_t> remaining;
        bool done = false;
    };
    auto ex = co_await asio::this_coro::executor;
    auto batch = std::make_shared<Batch>(ex, count);
    if (count == 0) co_return std::move(batch->outcomes);
    auto shared_fn = std::make_shared<F>(std::move(fn));
    for (std::size_t i = 0; i < count; ++i) {
        asio::post(worker_pool(), [batch, shared_fn, i] {
            try {
                batch->outcomes[i].value.emplace((*shared_fn)(i));
            } catch (...) {
                batch->outcomes[i].error = std::current_exception();
            }
            if (batch->remaining.fetch_sub(1) == 1)
                asio::post(batch->timer.get_executor(), [batch] {
                    batch->done = true;
                    batch->timer.cancel();
                });
        });
    }
    co_await batch->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!batch->done) throw boost::system::system_error(asio::error::operation_aborted);
    co_return std::move(batch->outcomes);
}

}  // namespace tamvik::server
