#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>

#include "platform/async_process.h"
#include "platform/posix/spawn_posix.h"

namespace tamvik::platform {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// One running command. Shared with the handlers still pending on its descriptors, so that it
// outlives a caller that was cancelled.
struct Child : std::enable_shared_from_this<Child> {
    Child(asio::any_io_executor ex, pid_t p, int out_fd) : pid(p), out(ex, out_fd), exit_watch(ex) {}
    ~Child() {
        if (!reaped) posix::kill_and_reap(pid);
    }

    // Reads the pipe whenever it has bytes until its write side closes, so a chatty command
    // never blocks on a full pipe. The loop only says when to read; the bytes are taken here,
    // in order, so a cancelled wait never holds any.
    void read_more() {
        out.async_wait(asio::posix::stream_descriptor::wait_read,
                       [self = shared_from_this()](boost::system::error_code ec) {
                           if (ec || self->stopping || !self->drain()) return;
                           self->read_more();
                       });
    }

    // Reaps without waiting; true once the child is gone.
    bool try_reap() {
        if (reaped) return true;
        int status = 0;
        pid_t w = ::waitpid(pid, &status, WNOHANG);
        if (w == pid) {
            reaped = true;
            exit_code = posix::exit_code_of(status);
        } else if (w < 0 && errno == ECHILD) {
            // Someone else reaped it (SIGCHLD ignored): it ended, its status is lost.
            reaped = true;
        }
        return reaped;
    }

    // Takes whatever the pipe holds right now; false once its write side is closed.
    bool drain() {
        if (!out.is_open()) return false;
        char buf[4096];
        for (;;) {
            ssize_t n = ::read(out.native_handle(), buf, sizeof buf);
            if (n > 0) {
                output.append(buf, static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        }
    }

    pid_t pid;
    asio::posix::stream_descriptor out;
    asio::posix::stream_descriptor exit_watch;  // the pidfd, when the system has one
    std::string output;
    bool stopping = false;  // no further read is started
    bool reaped = false;
    int exit_code = -1;
};

// Kills a child whose caller gave up, and reaps it once it is gone, without anyone waiting.
void abandon(const std::shared_ptr<Child>& child) {
    ::kill(child->pid, SIGKILL);
    if (child->exit_watch.is_open()) {
        child->exit_watch.async_wait(asio::posix::stream_descriptor::wait_read,
                                     [child](boost::system::error_code) { child->try_reap(); });
    }
    // Without a pidfd the destructor reaps it; SIGKILL makes that quick.
}

}  // namespace

asio::awaitable<ProcessResult> run_process_async(std::vector<std::string> argv, double timeout_s,
                                                 ProcessOptions) {
    ProcessResult result;
    auto ex = co_await asio::this_coro::executor;
    posix::SpawnedChild spawned = posix::spawn_captured(argv);
    if (spawned.pid < 0) {
        result.error = spawned.error;
        co_return result;
    }
    result.started = true;
    auto child = std::make_shared<Child>(ex, spawned.pid, spawned.stdout_fd);
    int pidfd = posix::open_pidfd(spawned.pid);
    if (pidfd >= 0) child->exit_watch.assign(pidfd);
    child->read_more();

    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(std::max(timeout_s, 0.0)));
    asio::steady_timer limit(ex, deadline);
    asio::steady_timer tick(ex);
    try {
        while (!child->try_reap()) {
            if (Clock::now() >= deadline) {
                posix::kill_and_reap(child->pid);
                child->reaped = true;
                result.timed_out = true;
                co_return result;
            }
            if (child->exit_watch.is_open()) {
                auto [order, exit_ec, limit_ec] =
                    co_await asio::experimental::make_parallel_group(
                        child->exit_watch.async_wait(asio::posix::stream_descriptor::wait_read,
                                                     asio::deferred),
                        limit.async_wait(asio::deferred))
                        .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
                (void)order;
                if (exit_ec == asio::error::operation_aborted && limit_ec == asio::error::operation_aborted)
                    throw boost::system::system_error(asio::error::operation_aborted);
            } else {
                // Without a process descriptor the exit is only seen by asking again.
                tick.expires_after(std::chrono::milliseconds(20));
                co_await tick.async_wait(asio::use_awaitable);
            }
        }
    } catch (...) {
        abandon(child);
        throw;
    }
    // What the pipe still holds, without waiting for writers that outlive the child.
    child->stopping = true;
    child->out.cancel();
    child->drain();
    result.output = std::move(child->output);
    result.exit_code = child->exit_code;
    child->out.close();
    co_return result;
}

std::size_t open_descriptor_budget() {
    static const std::size_t budget = [] {
        rlimit lim{};
        if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return std::size_t{1024};
        if (lim.rlim_cur < lim.rlim_max) {
            rlimit raised = lim;
            raised.rlim_cur =
                lim.rlim_max == RLIM_INFINITY ? std::max<rlim_t>(lim.rlim_cur, 65536) : lim.rlim_max;
            if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
        }
        return static_cast<std::size_t>(std::min<rlim_t>(lim.rlim_cur, 1u << 20));
    }();
    return budget;
}

}  // namespace tamvik::platform
