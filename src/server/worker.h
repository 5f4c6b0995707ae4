// The worker pool and the one way the agent loop hands blocking work to it.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace tamvik::server {

namespace asio = boost::asio;

// min(32, logical processors + 4) threads, created on first use, living with the process.
asio::thread_pool& worker_pool();
std::size_t worker_pool_size();

namespace detail {

// Whether a loop still takes completions from the pool. A job may finish after the loop it
// reports to has been shut down or destroyed; posting to it then would touch freed memory.
// The link is closed, under its mutex, when the loop's services shut down, and a job posts
// only while holding that mutex with the link open.
struct LoopLink {
    std::mutex mutex;
    bool open = true;
};

class LoopLinkService : public asio::execution_context::service {
  public:
    using key_type = LoopLinkService;
    static inline asio::execution_context::id id;
    explicit LoopLinkService(asio::execution_context& ctx)
        : asio::execution_context::service(ctx), link_(std::make_shared<LoopLink>()) {}
    std::shared_ptr<LoopLink> link() const { return link_; }

  private:
    void shutdown() override {
        std::lock_guard lock(link_->mutex);
        link_->open = false;
    }
    std::shared_ptr<LoopLink> link_;
};

// Registered after the awaiting side's timer, so it shuts down before the timer's reactor and
// before the scheduler drains its queue.
inline std::shared_ptr<LoopLink> loop_link(const asio::any_io_executor& ex) {
    return asio::use_service<LoopLinkService>(asio::query(ex, asio::execution::context)).link();
}

// Posts done() to ex unless the loop is gone.
template <class Done>
void post_if_open(const std::shared_ptr<LoopLink>& link, const asio::any_io_executor& ex, Done done) {
    std::lock_guard lock(link->mutex);
    if (link->open) asio::post(ex, std::move(done));
}

// What the pool and the loop share: never the timer, which belongs to the awaiting frame
// alone and must die with its loop.
template <class Result>
struct Handoff {
    Result result{};
    std::exception_ptr error;
    std::atomic<std::size_t> remaining{1};
    bool done = false;                     // loop thread only
    asio::steady_timer* waiter = nullptr;  // loop thread only; cleared when the frame goes
};

// Clears the handoff's pointer to the frame's timer however the frame ends.
template <class H>
struct WaiterGuard {
    H& handoff;
    ~WaiterGuard() { handoff.waiter = nullptr; }
};

template <class H>
void finish_on_loop(H& handoff) {
    handoff.done = true;
    if (handoff.waiter) handoff.waiter->cancel();
}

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
    using Result = std::conditional_t<std::is_void_v<R>, char, std::optional<R>>;
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, asio::steady_timer::time_point::max());
    auto link = detail::loop_link(ex);
    auto handoff = std::make_shared<detail::Handoff<Result>>();
    handoff->waiter = &timer;
    detail::WaiterGuard<detail::Handoff<Result>> guard{*handoff};
    asio::post(worker_pool(), [handoff, link, ex, fn = std::move(fn)]() mutable {
        try {
            if constexpr (std::is_void_v<R>)
                fn();
            else
                handoff->result.emplace(fn());
        } catch (...) {
            handoff->error = std::current_exception();
        }
        // The callable's captures go here, on the pool, not on a loop that may be gone.
        { [[maybe_unused]] auto drop = std::move(fn); }
        detail::post_if_open(link, ex, [handoff] { detail::finish_on_loop(*handoff); });
    });
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!handoff->done) throw boost::system::system_error(asio::error::operation_aborted);
    if (handoff->error) std::rethrow_exception(handoff->error);
    if constexpr (!std::is_void_v<R>) co_return std::move(*handoff->result);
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
    using Handoff = detail::Handoff<std::vector<Outcome<R>>>;
    if (count == 0) co_return std::vector<Outcome<R>>{};
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, asio::steady_timer::time_point::max());
    auto link = detail::loop_link(ex);
    auto handoff = std::make_shared<Handoff>();
    handoff->result.resize(count);
    handoff->remaining = count;
    handoff->waiter = &timer;
    detail::WaiterGuard<Handoff> guard{*handoff};
    auto shared_fn = std::make_shared<F>(std::move(fn));
    for (std::size_t i = 0; i < count; ++i) {
        asio::post(worker_pool(), [handoff, link, ex, shared_fn, i]() mutable {
            try {
                handoff->result[i].value.emplace((*shared_fn)(i));
            } catch (...) {
                handoff->result[i].error = std::current_exception();
            }
            shared_fn.reset();
            if (handoff->remaining.fetch_sub(1) == 1)
                detail::post_if_open(link, ex, [handoff] { detail::finish_on_loop(*handoff); });
        });
    }
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!handoff->done) throw boost::system::system_error(asio::error::operation_aborted);
    co_return std::move(handoff->result);
}

}  // namespace tamvik::server
