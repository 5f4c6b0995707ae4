// Checks that wait on the agent loop: a re-check delay is a timer, a probe that only waits
// (ping, tcp, telnet, SNMP v1/v2c) waits on the loop, and a probe that blocks inside a library
// goes to the worker pool, a bounded number at a time.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <memory>

#include "checks/dispatch.h"

namespace tamvik::checks {

namespace asio = boost::asio;

// A counting semaphore for coroutines of one event loop; not thread-safe. A waiter that is
// cancelled leaves the queue.
class LoopSemaphore {
  public:
    explicit LoopSemaphore(std::size_t count) : free_(count) {}
    LoopSemaphore(const LoopSemaphore&) = delete;
    LoopSemaphore& operator=(const LoopSemaphore&) = delete;

    // Gives the permit back when destroyed.
    class Permit {
      public:
        Permit() = default;
        explicit Permit(LoopSemaphore* s) : s_(s) {}
        Permit(Permit&& o) noexcept : s_(o.s_) { o.s_ = nullptr; }
        Permit& operator=(Permit&&) = delete;
        ~Permit() {
            if (s_) s_->release();
        }

      private:
        LoopSemaphore* s_ = nullptr;
    };

    asio::awaitable<Permit> acquire();
    // Gives back a permit taken with acquire_detached().
    void release();
    // A permit the caller gives back itself with release(), possibly later on the loop.
    asio::awaitable<void> acquire_detached();

    std::size_t free() const { return free_; }
    std::size_t waiting() const { return waiters_.size(); }

  private:
    struct Waiter;
    std::size_t free_;
    std::deque<std::shared_ptr<Waiter>> waiters_;
};

// Runs one probe. The agent's own runs the real probes; tests put fakes in its place.
class ProbeRunner {
  public:
    virtual ~ProbeRunner() = default;
    virtual asio::awaitable<ProbeResult> run(const ProbeRequest& call) = 0;
    // The wait before a re-check: a timer on the caller's loop.
    virtual asio::awaitable<void> pause(std::chrono::seconds delay);
    // How many probes are worth running at once; a pass starts no more checks than this until
    // some end or wait for their re-check.
    virtual std::size_t in_flight_limit() const { return std::numeric_limits<std::size_t>::max(); }
    // Called on the loop before a pass that will run up to `pings` probes that wait for a
    // ping child and `others` that wait on a socket of the loop.
    virtual void prepare_pass(const asio::any_io_executor& /*loop*/, std::size_t /*pings*/,
                              std::size_t /*others*/) {}
};

// What a probe of this kind waits for: a ping child or a socket watched by the loop, or a
// worker thread blocked inside a library.
enum class ProbeWait { ping_child, loop_socket, worker_thread };
ProbeWait probe_wait(ProbeRequest::Kind kind);

// Enough for a pass of 5,000 tcp devices, 1,000 of them silent, to end about a second after
// its slowest device's own attempts and delays (17.1 s against 16 s on two cores); more would
// only cost memory and descriptors.
inline constexpr std::size_t MAX_WAITING_PROBES = 1024;
// A ping child costs several milliseconds of processor time to start, and children started
// together share the processors evenly: too many at once and they all run past their time
// limit together, so answering devices are reported down. Every open raw ICMP socket is also
// handed a copy of every echo reply.
inline constexpr std::size_t PING_CHILDREN_PER_PROCESSOR = 128;

// The real probes. At most `open_limit` waiting probes hold a socket or a child process at
// once, and of them at most `child_limit` a ping child; at most `blocking_limit` blocking
// probes are handed to the worker pool at once, so the pool always has threads left for
// other work.
class SystemProbes : public ProbeRunner {
  public:
    SystemProbes(std::size_t open_limit, std::size_t child_limit, std::size_t blocking_limit);
    asio::awaitable<ProbeResult> run(const ProbeRequest& call) override;
    std::size_t in_flight_limit() const override { return open_limit_; }
    void prepare_pass(const asio::any_io_executor& loop, std::size_t pings, std::size_t others) override;

    // Sized from the process's descriptor budget and the worker pool.
    static std::shared_ptr<SystemProbes> for_this_process();

  private:
    std::size_t open_limit_;
    std::size_t child_limit_;
    std::size_t registrations_made_ = 0;
    LoopSemaphore open_;
    LoopSemaphore children_;
    std::shared_ptr<LoopSemaphore> blocking_;
};

// One attempt: the target's warning and no result, or its probe.
asio::awaitable<CheckResult> check_attempt_async(const CheckTarget& target, ProbeRunner& probes);

// run_check on the loop: one attempt, then up to the profile's count of re-checks while it
// stays "down", each after a timer of the re-check delay. `waiting`, when given, is told
// true as a re-check delay starts and false as it ends.
asio::awaitable<CheckResult> run_check_async(const CheckTarget& target, ProbeRunner& probes,
                                             const std::function<void(bool)>& waiting = {});

}  // namespace tamvik::checks
