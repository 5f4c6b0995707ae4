// The check task: passes over the whole device list, the effective check interval apart.
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "app/log.h"
#include "app/settings.h"
#include "checks/dispatch.h"
#include "checks/probes.h"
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

asio::awaitable<void> TamvikAgent::_check_once(ConnPtr conn) {
    checks::begin_check_pass();

    // Address tracking first, so a moved device is probed at its new address in this pass.
    auto list = devices();
    if (std::any_of(list->begin(), list->end(), follows_mac)) {
        try {
            auto resolve = [this, list] { return _resolve_by_mac(list); };
            auto moves = co_await on_worker(std::move(resolve));
            for (const auto& [index, new_ip] : moves) {
                const json::Value& record = list->at(index);
                // A copy: publishing the moved list below may free the list `record` lives in.
                const json::Value id = member(record, "id");
                std::string old_ip = json::display_text(&member(record, "ipAddress"));
                log_info("Device %s found by MAC %s at %s (was %s)",
                         json::display_text(&member(record, "name")),
                         json::display_text(&member(record, "macAddress")), new_ip, old_ip);
                // Lists are immutable once published: publish a copy with this record moved.
                // A list the server replaced meanwhile is left alone.
                if (devices() == list) {
                    DeviceList moved = *list;
                    moved[index].as_object().set("ipAddress", json::Value(new_ip));
                    replace_devices(std::move(moved));
                    list = devices();
                }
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

    auto snapshot = devices();
    auto check = [snapshot](std::size_t i) { return checks::run_check((*snapshot)[i]); };
    auto outcomes = co_await on_worker_each(snapshot->size(), std::move(check));

    for (std::size_t i = 0; i < snapshot->size(); ++i) {
        const json::Value& record = (*snapshot)[i];
        const auto& outcome = outcomes[i];
        const json::Value* id = record.get("id");
        if (outcome.error || !id) {
            // One broken record must not cost every other device its status.
            std::string why = "device record has no 'id'";
            if (outcome.error) {
                try {
                    std::rethrow_exception(outcome.error);
                } catch (const std::exception& e) {
                    why = e.what();
                } catch (...) {
                    why = "unknown failure";
                }
            }
            log_warning("Check of device %s failed: %s", checks::device_label(record), why);
            continue;
        }
        const checks::CheckResult& r = *outcome.value;
        if (r.status == checks::Status::none) continue;
        bool up = r.status == checks::Status::up;
        record_status(device_key(*id), up ? "up" : "down");
        co_await conn->send(status_message(*id, up, r.response_ms));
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
