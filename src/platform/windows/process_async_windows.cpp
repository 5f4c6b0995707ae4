#include <windows.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <thread>

#include "platform/async_process.h"
#include "platform/windows/process_until.h"

namespace tamvik::platform {
namespace {

namespace asio = boost::asio;

// One command, run by the blocking runner on a thread of its own: Windows has no descriptor
// for a child's end that the loop could wait on without a thread anyway. Shared between the
// awaiting coroutine and that thread, so either may finish first.
struct Run {
    explicit Run(asio::any_io_executor ex) : wake(ex, asio::steady_timer::time_point::max()) {}
    ~Run() {
        if (cancel) ::CloseHandle(cancel);
    }
    asio::steady_timer wake;  // cancelled on the loop when the result is in
    HANDLE cancel = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ProcessResult result;
    bool done = false;  // read and written on the loop only
};

}  // namespace

asio::awaitable<ProcessResult> run_process_async(std::vector<std::string> argv, double timeout_s,
                                                 ProcessOptions options) {
    auto ex = co_await asio::this_coro::executor;
    auto run = std::make_shared<Run>(ex);
    if (!run->cancel) {
        ProcessResult failed;
        failed.error = "could not create an event";
        co_return failed;
    }
    std::thread([run, ex, argv = std::move(argv), timeout_s, options] {
        ProcessResult r = windows::run_process_until(argv, timeout_s, options, run->cancel);
        asio::post(ex, [run, r = std::move(r)]() mutable {
            run->result = std::move(r);
            run->done = true;
            run->wake.cancel();
        });
    }).detach();
    auto [ec] = co_await run->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
    if (!run->done) {
        // The caller gave up: the command and its children end now, the thread soon after.
        ::SetEvent(run->cancel);
        throw boost::system::system_error(asio::error::operation_aborted);
    }
    co_return std::move(run->result);
}

std::size_t open_descriptor_budget() {
    // Windows sets no per-process limit on sockets below the tens of thousands; this is the
    // share a check pass may take, as a system with a high descriptor limit gives it.
    return 4096;
}

}  // namespace tamvik::platform
