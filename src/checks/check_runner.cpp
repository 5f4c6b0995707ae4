#include "checks/check_runner.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>
#include <vector>

#include "app/log.h"
#include "checks/probes_async.h"
#include "platform/async_process.h"
#include "server/worker.h"
#include "snmp/snmp_check_async.h"

namespace tamvik::checks {

struct LoopSemaphore::Waiter {
    explicit Waiter(asio::any_io_executor ex) : timer(ex, asio::steady_timer::time_point::max()) {}
    asio::steady_timer timer;  // cancelled when the permit is handed over
    bool granted = false;
};

asio::awaitable<void> LoopSemaphore::acquire_detached() {
    if (free_ > 0 && waiters_.empty()) {
        --free_;
        co_return;
    }
    auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
    waiters_.push_back(waiter);
    co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (waiter->granted) co_return;
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), waiter));
    throw boost::system::system_error(asio::error::operation_aborted);
}

asio::awaitable<LoopSemaphore::Permit> LoopSemaphore::acquire() {
    co_await acquire_detached();
    co_return Permit(this);
}

void LoopSemaphore::release() {
    if (!waiters_.empty()) {
        auto next = std::move(waiters_.front());
        waiters_.pop_front();
        next->granted = true;
        next->timer.cancel();
        return;
    }
    ++free_;
}

asio::awaitable<void> ProbeRunner::pause(std::chrono::seconds delay) {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
}

SystemProbes::SystemProbes(std::size_t open_limit, std::size_t child_limit, std::size_t blocking_limit)
    : open_limit_(std::max<std::size_t>(open_limit, 1)),
      child_limit_(std::max<std::size_t>(child_limit, 1)),
      open_(open_limit_),
      children_(child_limit_),
      blocking_(std::make_shared<LoopSemaphore>(std::max<std::size_t>(blocking_limit, 1))) {}

std::shared_ptr<SystemProbes> SystemProbes::for_this_process() {
    // Each waiting probe holds a socket, or for a ping a child's pipe and process descriptor;
    // the rest of the budget stays for the connection, walks, scans and the libraries.
    const std::size_t budget = platform::open_descriptor_budget();
    const std::size_t open_limit =
        std::clamp<std::size_t>(budget > 512 ? (budget - 256) / 3 : 64, 64, MAX_WAITING_PROBES);
    // Half the pool, so a pass full of SSH or WinRM devices leaves threads to walks, scans,
    // certificate reads and metric fetches.
    const std::size_t blocking_limit = std::max<std::size_t>(1, server::worker_pool_size() / 2);
    const std::size_t processors = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t child_limit = std::min(open_limit, PING_CHILDREN_PER_PROCESSOR * processors);
    return std::make_shared<SystemProbes>(open_limit, child_limit, blocking_limit);
}

void SystemProbes::prepare_pass(const asio::any_io_executor& loop, std::size_t pings, std::size_t others) {
#if !defined(BOOST_ASIO_HAS_IOCP)
    // The reactor keeps a record for every descriptor it has ever watched at once, in a pool
    // that never shrinks. Grown by the pass itself, those records land one per page among the
    // pass's short-lived coroutine frames and keep every one of those pages resident after
    // the pass; grown here in one run, they sit together. A ping holds a pipe and a process
    // descriptor.
    const std::size_t wanted = std::min(others, open_limit_) + 2 * std::min(pings, child_limit_);
    if (wanted <= registrations_made_) return;
    std::vector<asio::ip::udp::socket> held;
    held.reserve(wanted);
    for (std::size_t i = 0; i < wanted; ++i) {
        asio::ip::udp::socket s(loop);
        boost::system::error_code ec;
        s.open(asio::ip::udp::v4(), ec);
        if (ec) break;  // out of descriptors: the pass grows the rest of the pool itself
        held.push_back(std::move(s));
    }
    registrations_made_ = std::max(registrations_made_, held.size());
#else
    // A completion port keeps no record per descriptor.
    (void)loop, (void)pings, (void)others;
#endif
}

namespace {

asio::awaitable<ProbeResult> run_waiting(LoopSemaphore& open, LoopSemaphore& children, ProbeRequest call) {
    using Kind = ProbeRequest::Kind;
    if (call.kind == Kind::ping) {
        auto permit = co_await children.acquire();
        co_return co_await check_ping_async(call.address, call.timeout_s);
    }
    auto permit = co_await open.acquire();
    if (call.kind == Kind::snmp)
        co_return co_await snmp::check_snmp_async(call.address, call.port, call.community, call.version,
                                                  call.oid, call.timeout_s);
    co_return co_await check_tcp_async(call.address, call.port, call.timeout_s);
}

// Blocks inside a library (libssh, GSSAPI, OpenSSL): a worker thread. The permit
// goes back only when the job has ended, so abandoned jobs count against the bound too.
asio::awaitable<ProbeResult> run_blocking(std::shared_ptr<LoopSemaphore> bound, ProbeRequest call) {
    co_await bound->acquire_detached();
    auto loop = co_await asio::this_coro::executor;
    auto link = server::detail::loop_link(loop);
    auto abandoned = std::make_shared<std::atomic<bool>>(false);
    auto job = [call = std::move(call), abandoned, bound, loop, link] {
        struct GiveBack {
            std::shared_ptr<LoopSemaphore> bound;
            asio::any_io_executor loop;
            std::shared_ptr<server::detail::LoopLink> link;
            ~GiveBack() {
                server::detail::post_if_open(link, loop, [bound = std::move(bound)] { bound->release(); });
            }
        } give_back{bound, loop, link};
        // A check whose connection ended before its turn is not started.
        if (abandoned->load()) return ProbeResult::down();
        return run_probe_blocking(call);
    };
    std::optional<ProbeResult> result;
    try {
        result = co_await server::on_worker(std::move(job));
    } catch (...) {
        abandoned->store(true);
        throw;
    }
    co_return *result;
}

}  // namespace

ProbeWait probe_wait(ProbeRequest::Kind kind) {
    using Kind = ProbeRequest::Kind;
    switch (kind) {
        case Kind::ping:
            return ProbeWait::ping_child;
        case Kind::tcp:
        case Kind::telnet:
        case Kind::snmp:
            return ProbeWait::loop_socket;
        default:
            return ProbeWait::worker_thread;
    }
}

asio::awaitable<ProbeResult> SystemProbes::run(const ProbeRequest& call) {
    if (probe_wait(call.kind) == ProbeWait::worker_thread) return run_blocking(blocking_, call);
    return run_waiting(open_, children_, call);
}

asio::awaitable<CheckResult> check_attempt_async(const CheckTarget& target, ProbeRunner& probes) {
    if (const auto* warning = std::get_if<std::string>(&target.attempt)) {
        log_warning("%s", *warning);
        co_return CheckResult{};
    }
    co_return from_probe(co_await probes.run(std::get<ProbeRequest>(target.attempt)));
}

asio::awaitable<CheckResult> run_check_async(const CheckTarget& target, ProbeRunner& probes,
                                             const std::function<void(bool)>& waiting) {
    CheckResult result = co_await check_attempt_async(target, probes);
    if (result.status != Status::down) co_return result;
    // Read now, so a re-verify delay the server changed meanwhile takes effect for this device.
    const CheckProfile profile = target.profile();
    if (profile.recheck_delay_s == 0) co_return result;
    for (int i = 0; i < profile.recheck_count; ++i) {
        if (waiting) waiting(true);
        co_await probes.pause(std::chrono::seconds(profile.recheck_delay_s));
        if (waiting) waiting(false);
        result = co_await check_attempt_async(target, probes);
        if (result.status != Status::down) co_return result;
    }
    co_return result;
}

}  // namespace tamvik::checks
