// The worker pool and the one way the agent loop hands blocking work to it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>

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

}  // namespace tamvik::server
