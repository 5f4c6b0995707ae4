// The certificate task: reads every HTTPS device's certificate and reports its expiry.
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "checks/cert_read.h"
#include "server/agent.h"
#include "server/messages.h"
#include "server/worker.h"

namespace tamvik::server {

inline constexpr int CERT_REFRESH_SECONDS = 21600;
inline constexpr int CERT_TICK_SECONDS = 300;
inline constexpr int CERT_START_DELAY_SECONDS = 20;

namespace {
double monotonic_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// "{ipAddress}:{port}", with an absent or null port as a word that equals no port number.
std::string address_key(const json::Value& record) {
    const json::Value* ip = record.get("ipAddress");
    const json::Value* port = record.get("port");
    std::string ip_text = json::display_text(ip);
    std::string port_text = "None";
    if (port && !port->is_null()) {
        auto n = json::whole_number(port);
        port_text = n ? std::to_string(*n) : json::display_text(port);
    }
    return ip_text + ":" + port_text;
}
}  // namespace

asio::awaitable<void> TamvikAgent::_cert_loop(ConnPtr conn) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, std::chrono::seconds(CERT_START_DELAY_SECONDS));
    co_await timer.async_wait(asio::use_awaitable);
    for (;;) {
        const double pass_time = monotonic_seconds();
        // Held for the pass only: between passes a replaced list must be free to go.
        auto list = devices();
        for (const json::Value& record : *list) {
            const json::Value* type = record.get("checkType");
            if (!type || !type->is_string() || type->as_string() != "https") continue;
            const json::Value* ip = record.get("ipAddress");
            if (!ip || !ip->is_string()) continue;
            const json::Value* id = record.get("id");
            const std::string id_key = id ? device_key(*id) : "null";
            const std::string key = address_key(record);
            auto last = _cert_last_read.find(id_key);
            if (last != _cert_last_read.end() && last->second.first == key &&
                pass_time - last->second.second < CERT_REFRESH_SECONDS)
                continue;
            const json::Value* port_v = record.get("port");
            std::optional<int> port;
            if (!json::is_empty(port_v)) {
                port = json::port_or(port_v, 443);
                if (!port) continue;  // an unusable port cannot be read; like a failed read
            }
            auto read = [host = ip->as_string(), port] { return checks::read_cert_expiry(host, port); };
            auto reading = co_await on_worker(std::move(read));
            if (!reading) continue;
            // Stored only once the server has it, so a lost send is retried next pass.
            co_await conn->send(cert_info_message(id, reading->expires_at, reading->issuer));
            _cert_last_read[id_key] = {key, pass_time};
        }
        list.reset();
        timer.expires_after(std::chrono::seconds(CERT_TICK_SECONDS));
        co_await timer.async_wait(asio::use_awaitable);
    }
}

}  // namespace tamvik::server
