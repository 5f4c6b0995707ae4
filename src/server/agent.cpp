#include "server/agent.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <mutex>
#include <thread>

#include "app/constants.h"
#include "app/log.h"
#include "app/settings.h"
#include "app/status.h"
#include "app/text.h"
#include "server/backoff.h"
#include "server/identity.h"
#include "server/messages.h"
#include "server/state.h"

namespace tamvik::server {

namespace {
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A soak build (CMake option TAMVIK_SOAK_TIMING, compiled into this file alone) runs the
// reconnect waits and the keep-alive twenty times faster, so that a thousand reconnects fit
// into an hour. The back-off policy still sees product seconds.
#ifdef TAMVIK_SOAK_TIMING
constexpr int SOAK_TIME_DIVISOR = 20;
#else
constexpr int SOAK_TIME_DIVISOR = 1;
#endif

bool type_is(const json::Value& msg, std::string_view t) {
    const json::Value* v = msg.get("type");
    return v && v->is_string() && v->as_string() == t;
}

std::string failure_message(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& ex) {
        return ex.code().message();
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "";
    }
}

// Reads the next frame, giving up after `timeout`. Giving up stops only the wait, so the
// connection can still be closed with a close frame.
asio::awaitable<std::optional<std::string>> read_within(ConnPtr conn, std::chrono::seconds timeout) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, timeout);
    auto [order, read_error, frame, timer_error] =
        co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, conn->read(), asio::deferred),
                                                         timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)timer_error;
    if (order[0] == 1)
        throw std::runtime_error("no reply from the server within " + std::to_string(timeout.count()) + " s");
    if (read_error) std::rethrow_exception(read_error);
    co_return std::move(frame);
}

}  // namespace

std::string device_key(const json::Value& id) {
    return json::dump(id);
}

json::Value parse_frame_object(const std::string& frame) {
    json::Value v;
    try {
        v = json::parse(frame);
    } catch (const json::ParseError& e) {
        throw std::runtime_error(std::string("frame is not valid JSON: ") + e.what());
    }
    if (!v.is_object()) throw std::runtime_error("frame is not a JSON object");
    return v;
}

TamvikAgent::TamvikAgent(asio::ssl::context& tls, std::string token)
    : tls_(tls), token_(std::move(token)), devices_(std::make_shared<const PublishedDevices>()) {}

void TamvikAgent::set_request_handler(const std::string& type, RequestHandler handler) {
    handlers_[type] = std::move(handler);
}

std::optional<std::string> TamvikAgent::last_status(const std::string& key) const {
    std::lock_guard lock(last_status_mutex_);
    auto it = _last_status.find(key);
    if (it == _last_status.end()) return std::nullopt;
    return it->second;
}

void TamvikAgent::record_status(const std::string& key, std::string status) {
    std::lock_guard lock(last_status_mutex_);
    _last_status[key] = std::move(status);
}

std::optional<double> TamvikAgent::mac_sweep_last(const std::string& key) const {
    std::lock_guard lock(last_status_mutex_);
    auto it = _mac_sweep_last.find(key);
    if (it == _mac_sweep_last.end()) return std::nullopt;
    return it->second;
}

void TamvikAgent::set_mac_sweep_last(const std::string& key, double monotonic_s) {
    std::lock_guard lock(last_status_mutex_);
    _mac_sweep_last[key] = monotonic_s;
}

std::shared_ptr<const DeviceList> TamvikAgent::devices() const {
    auto published = devices_.load();
    return std::shared_ptr<const DeviceList>(published, &published->records);
}

void TamvikAgent::replace_devices(DeviceList list) {
    publish(std::move(list), true);
}

void TamvikAgent::publish(DeviceList list, bool warn_bad_records) {
    auto published = std::make_shared<PublishedDevices>();
    std::size_t bad_records = 0;
    for (const json::Value& record : list) {
        DeviceCheck check;
        check.label = checks::device_label(record);
        std::string bad;
        try {
            check.target = checks::plan_check(record);
            if (const json::Value* id = record.get("id"))
                check.id = *id;
            else
                bad = "device record has no 'id'";
        } catch (const checks::CheckError& e) {
            bad = e.what();
        }
        if (!bad.empty()) {
            if (warn_bad_records && ++bad_records <= BAD_RECORD_WARNINGS)
                log_warning("Check of device %s failed: %s", check.label, bad);
            continue;
        }
        published->checks.push_back(std::move(check));
    }
    if (bad_records > BAD_RECORD_WARNINGS)
        log_warning("%d more device record(s) cannot be checked and are skipped",
                    bad_records - BAD_RECORD_WARNINGS);
    published->checks.shrink_to_fit();
    published->records = std::move(list);
    devices_.store(std::move(published));
}

bool TamvikAgent::post_send(std::string text) {
    auto conn = ws();
    auto loop_ex = loop();
    if (!conn || !loop_ex) return false;
    asio::co_spawn(
        *loop_ex, [conn, text = std::move(text)]() -> asio::awaitable<void> { co_await conn->send(text); },
        [](std::exception_ptr) { /* the connection ended first: the message is lost */ });
    return true;
}

void TamvikAgent::_apply_server_settings(const json::Value* s) {
    if (!s || !s->is_object()) return;
    const json::Value* iv = s->get("checkIntervalSeconds");
    std::optional<std::int64_t> interval =
        json::is_empty(iv) ? std::optional<std::int64_t>(0) : json::whole_number(iv);
    const json::Value* dv = s->get("recheckDelaySeconds");
    bool delay_sent = dv && !dv->is_null();
    std::optional<std::int64_t> delay = delay_sent ? json::whole_number(dv) : std::nullopt;
    if (!interval || (delay_sent && !delay)) return;
    bool changed = false;
    if (*interval >= 10 && *interval <= 3600 && server_check_interval() != interval) {
        set_server_check_interval(*interval);
        changed = true;
    }
    if (delay_sent && *delay >= 0 && *delay <= 120 && server_recheck_delay() != delay) {
        set_server_recheck_delay(*delay);
        changed = true;
    }
    if (changed)
        log_info("Check timing from server: every %ss, re-verify after %ss", effective_check_interval(),
                 effective_recheck_delay());
}

std::size_t TamvikAgent::apply_device_list(const json::Value& msg) {
    const json::Value* branch = msg.get("branchName");
    if (!json::is_empty(branch)) set_branch_name(json::display_text(branch));
    _apply_server_settings(msg.get("settings"));
    const json::Value* list = msg.get("devices");
    if (!list || !list->is_array()) throw std::runtime_error("device_list without a devices array");
    std::size_t count = list->as_array().size();
    replace_devices(DeviceList(*list));
    return count;
}

asio::awaitable<void> TamvikAgent::run_forever() {
    auto ex = co_await asio::this_coro::executor;
    _loop.store(std::make_shared<const asio::any_io_executor>(ex));
    // Once per process, whatever happens to the connections; it never keeps the process alive.
    static std::once_flag trap_listener_started;
    std::call_once(trap_listener_started,
                   [this] { std::thread([this] { _trap_listener_thread(); }).detach(); });
    Backoff backoff;
    asio::steady_timer timer(ex);
    for (;;) {
        auto started = Clock::now();
        bool refused = false;
        std::string reason, message;
        try {
            co_await _connect_and_run();
        } catch (const Refused& r) {
            refused = true;
            reason = r.reason;
        } catch (...) {
            message = failure_message(std::current_exception());
        }
        if (stopping_) co_return;
        double seconds = std::chrono::duration<double>(Clock::now() - started).count() * SOAK_TIME_DIVISOR;
        double wait = backoff.after_attempt(refused, seconds) / SOAK_TIME_DIVISOR;
        if (refused) {
            log_warning("Server refused this agent: %s", reason);
            set_status("Refused \u2014 " + reason);
            notify("Brindell Agent refused", reason);
        } else {
            log_warning("Connection lost (%s) \u2014 reconnecting in %ss", message,
                        static_cast<long long>(wait));
            set_status("Reconnecting\u2026");
            notify("Brindell Agent", "Lost connection to the server \u2014 retrying\u2026");
        }
        timer.expires_after(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(wait)));
        co_await timer.async_wait(asio::use_awaitable);
    }
}

asio::awaitable<void> TamvikAgent::_connect_and_run() {
    const std::string& url_text = settings().server_url;
    log_info("Connecting to %s", url_text);
    set_status("Connecting\u2026");
    ServerUrl url = parse_server_url(url_text);
    auto ex = co_await asio::this_coro::executor;
    WsOptions options;
    options.keepalive_idle_s = (KEEPALIVE_PING_S + KEEPALIVE_TIMEOUT_S) / SOAK_TIME_DIVISOR;
    ConnPtr conn = co_await open_ws(ex, tls_, url, options);
    current_ = conn;
    // Only if this coroutine is destroyed unfinished; every other end closes cleanly below.
    struct Dropper {
        ConnPtr conn;
        ~Dropper() { conn->close(); }
    } dropper{conn};

    std::exception_ptr failure;
    try {
        co_await run_connection(conn);
    } catch (...) {
        failure = std::current_exception();
    }
    if (_ws.load() == conn) _ws.store(nullptr);
    end_extra_pass(conn);
    // A close frame, so the server can tell an ended connection from a crashed agent.
    co_await conn->close_cleanly(std::chrono::milliseconds(CLOSE_TIMEOUT_MS));
    if (current_ == conn) current_.reset();
    if (!failure) failure = std::make_exception_ptr(std::runtime_error("connection tasks ended"));
    std::rethrow_exception(failure);
}

asio::awaitable<void> TamvikAgent::stop() {
    stopping_ = true;
    if (ConnPtr conn = current_) co_await conn->close_cleanly(std::chrono::milliseconds(CLOSE_TIMEOUT_MS));
}

asio::awaitable<void> TamvikAgent::run_connection(ConnPtr conn) {
    auto ex = co_await asio::this_coro::executor;
    MachineIdentity id = machine_identity();
    co_await conn->send(auth_message(token_, AGENT_VERSION, id.machine_id, id.hostname));

    {
        // The first reply's text ends with this block: the connection below lasts for days,
        // and a large device list would otherwise stay resident a second time as text.
        auto first = co_await read_within(conn, std::chrono::seconds(FIRST_REPLY_TIMEOUT_S));
        if (!first) throw std::runtime_error("connection closed by the server before its first reply");
        json::Value reply = parse_frame_object(*first);
        if (type_is(reply, "error")) throw Refused(strip(json::display_text(reply.get("message"))));
        if (type_is(reply, "device_list")) {
            std::size_t count = apply_device_list(reply);
            auto branch = branch_name();
            log_info("Connected (branch: %s). Monitoring %d device(s).",
                     branch ? *branch : std::string("None"), count);
            set_status("Connected \u2014 " + std::to_string(count) + " device(s)");
            notify("Brindell Agent", "Connected \u2014 monitoring " + std::to_string(count) + " device(s)");
        }
    }

    _ws.store(conn);

    // The connection tasks, in their fixed order; the first to fail cancels the rest.
    using Task = decltype(asio::co_spawn(ex, std::declval<asio::awaitable<void>>(), asio::deferred));
    std::vector<Task> tasks;
    tasks.push_back(asio::co_spawn(ex, _heartbeat_loop(conn), asio::deferred));
    tasks.push_back(asio::co_spawn(ex, _check_loop(conn), asio::deferred));
    tasks.push_back(asio::co_spawn(ex, _listen_loop(conn), asio::deferred));
    tasks.push_back(asio::co_spawn(ex, _metrics_loop(conn), asio::deferred));
    tasks.push_back(asio::co_spawn(ex, _cert_loop(conn), asio::deferred));
    auto [order, errors] = co_await asio::experimental::make_parallel_group(std::move(tasks))
                               .async_wait(asio::experimental::wait_for_one_error(), asio::use_awaitable);
    for (std::size_t i : order)
        if (errors[i]) std::rethrow_exception(errors[i]);
    throw std::runtime_error("connection tasks ended");
}

asio::awaitable<void> TamvikAgent::_heartbeat_loop(ConnPtr conn) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    const std::string beat = heartbeat_message();
    for (;;) {
        co_await conn->send(beat);
        timer.expires_after(std::chrono::seconds(settings().heartbeat_interval));
        co_await timer.async_wait(asio::use_awaitable);
    }
}

asio::awaitable<void> TamvikAgent::_listen_loop(ConnPtr conn) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        auto frame = co_await conn->read();
        if (!frame) co_return;  // closed cleanly: the next send ends the connection
        json::Value msg = parse_frame_object(*frame);
        const json::Value* type = msg.get("type");
        if (!type || !type->is_string()) continue;
        const std::string& t = type->as_string();
        if (t == "device_list") {
            std::size_t count = apply_device_list(msg);
            log_info("Device list updated: %d device(s).", count);
            set_status("Connected \u2014 " + std::to_string(count) + " device(s)");
            // Its failures are dropped; it ends with the connection.
            request_extra_pass(conn, ex);
            continue;
        }
        auto it = handlers_.find(t);
        if (it == handlers_.end()) continue;
        asio::co_spawn(ex, it->second(*this, conn, std::move(msg)), [](std::exception_ptr) {
            // Handlers reply with their own failures; nothing may escape onto the loop.
        });
    }
}

}  // namespace tamvik::server
