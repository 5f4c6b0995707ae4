// The check task: passes over the whole device list, the effective check interval apart.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "app/log.h"
#include "app/settings.h"
#include "checks/check_runner.h"
#include "checks/dispatch.h"
#include "checks/probes.h"
#include "platform/platform.h"
#include "server/agent.h"
#include "server/messages.h"
#include "server/state.h"
#include "server/worker.h"

namespace tamvik::server {

namespace {
using Clock = std::chrono::steady_clock;

bool is_cancellation(const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
}

const json::Value& member(const json::Value& record, const char* key) {
    const json::Value* v = record.get(key);
    if (!v) throw std::runtime_error(std::string("device record has no '") + key + "'");
    return *v;
}

bool follows_mac(const json::Value& record) {
    return !json::is_empty(record.get("macAddress"));
}
}  // namespace

void TamvikAgent::set_probe_runner(std::shared_ptr<checks::ProbeRunner> probes) {
    probes_ = std::move(probes);
}

std::shared_ptr<checks::ProbeRunner> TamvikAgent::probe_runner() {
    if (!probes_) probes_ = checks::SystemProbes::for_this_process();
    return probes_;
}

asio::awaitable<void> TamvikAgent::enter_pass() {
    while (pass_running_) {
        auto running = pass_done_;
        co_await running->async_wait(asio::as_tuple(asio::use_awaitable));
        if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
            throw boost::system::system_error(asio::error::operation_aborted);
    }
    pass_running_ = true;
    pass_done_ = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                      asio::steady_timer::time_point::max());
}

void TamvikAgent::leave_pass(const asio::any_io_executor& ex) {
    pass_running_ = false;
    if (pass_done_) pass_done_->cancel();
    pass_done_.reset();
    platform::release_free_memory();
    if (extra_wanted_ && !extra_spawned_) spawn_extra_pass(ex);
}

void TamvikAgent::request_extra_pass(ConnPtr conn, const asio::any_io_executor& ex) {
    extra_conn_ = std::move(conn);
    extra_wanted_ = true;
    if (!pass_running_ && !extra_spawned_) spawn_extra_pass(ex);
}

void TamvikAgent::spawn_extra_pass(const asio::any_io_executor& ex) {
    extra_spawned_ = true;
    extra_cancel_ = std::make_shared<asio::cancellation_signal>();
    asio::co_spawn(
        ex, extra_pass(),
        asio::bind_cancellation_slot(extra_cancel_->slot(), [this, keep = extra_cancel_](std::exception_ptr) {
            // An extra pass's failures are dropped; the connection goes on. A pass that has
            // ended is not cancelled any more.
            if (extra_cancel_ == keep) extra_cancel_.reset();
        }));
}

void TamvikAgent::end_extra_pass(const ConnPtr& conn) {
    if (extra_conn_ != conn) return;
    extra_conn_.reset();
    extra_wanted_ = false;
    if (extra_cancel_) extra_cancel_->emit(asio::cancellation_type::terminal);
}

asio::awaitable<void> TamvikAgent::extra_pass() {
    auto ex = co_await asio::this_coro::executor;
    try {
        co_await enter_pass();
    } catch (...) {
        extra_spawned_ = false;
        throw;
    }
    struct Leave {
        TamvikAgent* self;
        asio::any_io_executor ex;
        ~Leave() { self->leave_pass(ex); }
    } leave{this, ex};
    extra_spawned_ = false;
    extra_wanted_ = false;
    ConnPtr conn = std::exchange(extra_conn_, nullptr);
    if (!conn || !conn->is_open()) co_return;
    co_await run_pass(std::move(conn));
}

asio::awaitable<void> TamvikAgent::_check_once(ConnPtr conn) {
    auto ex = co_await asio::this_coro::executor;
    co_await enter_pass();
    struct Leave {
        TamvikAgent* self;
        asio::any_io_executor ex;
        ~Leave() { self->leave_pass(ex); }
    } leave{this, ex};
    co_await run_pass(std::move(conn));
}

namespace {

// Every check of one pass, run side by side on the loop. Checks are started in device order
// as long as fewer than the probes' in-flight limit are probing; one that waits for its
// re-check does not count, so a pass full of down devices keeps starting the others.
struct PassRun : std::enable_shared_from_this<PassRun> {
    enum class State : unsigned char { not_started, probing, waiting, ended };

    PassRun(asio::any_io_executor ex, std::shared_ptr<const PublishedDevices> list,
            std::shared_ptr<checks::ProbeRunner> probes)
        : ex(ex),
          list(std::move(list)),
          probes(std::move(probes)),
          all_done(ex, asio::steady_timer::time_point::max()),
          n(this->list->checks.size()),
          results(n),
          errors(n),
          state(n, State::not_started),
          cancel(new asio::cancellation_signal[n]) {}

    // Starts checks until the in-flight limit is reached or none is left to start.
    void start_more() {
        const std::size_t limit = std::max<std::size_t>(probes->in_flight_limit(), 1);
        while (!cancelled && probing < limit && next < n) {
            const std::size_t i = next++;
            set_state(i, State::probing);
            asio::co_spawn(ex, check_device(shared_from_this(), i),
                           asio::bind_cancellation_slot(
                               cancel[i].slot(),
                               [self = shared_from_this(), i](std::exception_ptr e, checks::CheckResult r) {
                                   self->finished(i, e, r);
                               }));
        }
        if (remaining == 0) all_done.cancel();
    }

    void finished(std::size_t i, std::exception_ptr e, checks::CheckResult r) {
        if (e)
            errors[i] = e;
        else
            results[i] = r;
        set_state(i, State::ended);
        --remaining;
        start_more();
    }

    void set_state(std::size_t i, State s) {
        if (state[i] == State::probing) --probing;
        if (s == State::probing) ++probing;
        state[i] = s;
    }

    static asio::awaitable<checks::CheckResult> check_device(std::shared_ptr<PassRun> self, std::size_t i) {
        PassRun* run = self.get();
        // Started just before its pass was cancelled: its cancellation could not reach it yet.
        if (run->cancelled) throw boost::system::system_error(asio::error::operation_aborted);
        std::function<void(bool)> waiting = [run, i](bool starts) {
            run->set_state(i, starts ? State::waiting : State::probing);
            if (starts) run->start_more();
        };
        co_return co_await checks::run_check_async(*run->list->checks[i].target, *run->probes, waiting);
    }

    // Checks not yet started never start; running ones are told to stop and drop their results.
    void cancel_all() {
        cancelled = true;
        for (std::size_t i = 0; i < n; ++i)
            if (state[i] == State::probing || state[i] == State::waiting)
                cancel[i].emit(asio::cancellation_type::terminal);
    }

    asio::any_io_executor ex;
    std::shared_ptr<const PublishedDevices> list;
    std::shared_ptr<checks::ProbeRunner> probes;
    asio::steady_timer all_done;  // cancelled when the last check has ended
    std::size_t n;
    std::vector<std::optional<checks::CheckResult>> results;
    std::vector<std::exception_ptr> errors;
    std::vector<State> state;
    std::unique_ptr<asio::cancellation_signal[]> cancel;
    std::size_t next = 0;       // the next device to start
    std::size_t probing = 0;    // devices in State::probing
    std::size_t remaining = 0;  // to be checked and not ended yet
    bool cancelled = false;
};

}  // namespace

asio::awaitable<void> TamvikAgent::run_pass(ConnPtr conn) {
    checks::begin_check_pass();

    // Address tracking first, so a moved device is probed at its new address in this pass.
    auto list = devices();
    if (std::any_of(list->begin(), list->end(), follows_mac)) {
        // Every move of the pass lands in one copy of the list, published once.
        std::optional<json::Array> moved;
        auto base = list;
        struct PublishMoves {
            TamvikAgent* self;
            std::optional<json::Array>& moved;
            std::shared_ptr<const DeviceList>& base;
            ~PublishMoves() {
                // A list the server replaced meanwhile is left alone.
                if (moved && self->devices() == base) self->publish(std::move(*moved), false);
            }
        };
        try {
            auto resolve = [this, list] { return _resolve_by_mac(list); };
            auto moves = co_await on_worker(std::move(resolve));
            PublishMoves publish_moves{this, moved, base};
            for (const auto& [index, new_ip] : moves) {
                const json::Value& record = list->at(index);
                // A copy: the record may not outlive the list it lives in.
                const json::Value id = member(record, "id");
                std::string old_ip = json::display_text(&member(record, "ipAddress"));
                log_info("Device %s found by MAC %s at %s (was %s)",
                         json::display_text(&member(record, "name")),
                         json::display_text(&member(record, "macAddress")), new_ip, old_ip);
                if (!moved) moved = list->to_array();
                (*moved)[index].as_object().set("ipAddress", json::Value(new_ip));
                co_await conn->send(ip_resolved_message(id, new_ip));
            }
        } catch (const ConnectionClosed&) {
            // The connection is gone: probing every device for it would be wasted.
            throw;
        } catch (const boost::system::system_error& e) {
            if (is_cancellation(e)) throw;
            log_warning("MAC resolution failed: %s", e.code().message());
        } catch (const std::exception& e) {
            log_warning("MAC resolution failed: %s", e.what());
        }
    }

    auto snapshot = published();
    const std::size_t n = snapshot->checks.size();
    std::size_t pings = 0, others = 0;
    for (const DeviceCheck& check : snapshot->checks) {
        const auto* call = check.target ? std::get_if<checks::ProbeRequest>(&check.target->attempt) : nullptr;
        if (!call) continue;
        switch (checks::probe_wait(call->kind)) {
            case checks::ProbeWait::ping_child:
                ++pings;
                break;
            case checks::ProbeWait::loop_socket:
                ++others;
                break;
            case checks::ProbeWait::worker_thread:
                break;
        }
    }
    auto probes = probe_runner();
    probes->prepare_pass(co_await asio::this_coro::executor, pings, others);
    auto run = std::make_shared<PassRun>(co_await asio::this_coro::executor, snapshot, std::move(probes));
    run->remaining = n;
    run->start_more();
    if (run->remaining > 0) co_await run->all_done.async_wait(asio::as_tuple(asio::use_awaitable));
    if (run->remaining > 0) {
        // The connection ended.
        run->cancel_all();
        throw boost::system::system_error(asio::error::operation_aborted);
    }

    for (std::size_t i = 0; i < n; ++i) {
        const DeviceCheck& check = snapshot->checks[i];
        if (run->errors[i]) {
            // One broken check must not cost every other device its status.
            std::string why = "unknown failure";
            try {
                std::rethrow_exception(run->errors[i]);
            } catch (const std::exception& e) {
                why = e.what();
            } catch (...) {
            }
            log_warning("Check of device %s failed: %s", check.label, why);
            continue;
        }
        const checks::CheckResult& r = *run->results[i];
        if (r.status == checks::Status::none) continue;
        bool up = r.status == checks::Status::up;
        record_status(device_key(*check.id), up ? "up" : "down");
        co_await conn->send(status_message(*check.id, up, r.response_ms));
    }
}

asio::awaitable<void> TamvikAgent::_check_loop(ConnPtr conn) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    auto last_refresh = Clock::now();
    for (;;) {
        co_await _check_once(conn);
        if (Clock::now() - last_refresh > std::chrono::seconds(settings().device_refresh_interval)) {
            co_await conn->send(request_devices_message());
            last_refresh = Clock::now();
        }
        timer.expires_after(std::chrono::seconds(effective_check_interval()));
        co_await timer.async_wait(asio::use_awaitable);
    }
}

}  // namespace tamvik::server
