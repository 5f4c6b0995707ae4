#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "checks/probe_socket.h"
#include "checks/probes.h"
#include "checks/probes_async.h"

namespace tamvik::checks {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

ProbeResult check_tcp(const std::string& address, int port, int timeout_s) {
    auto start = std::chrono::steady_clock::now();
    detail::SocketFd fd = detail::connect_tcp(address, port, std::chrono::seconds(timeout_s));
    if (!fd.valid()) return ProbeResult::down();
    std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
    fd.reset();
    return ProbeResult::up_after(elapsed.count());
}

// No Telnet negotiation: a service that accepts the connection is enough.
ProbeResult check_telnet(const std::string& address, int port, int timeout_s) {
    return check_tcp(address, port, timeout_s);
}

asio::awaitable<ProbeResult> check_tcp_async(std::string address, int port, int timeout_s) {
    auto start = std::chrono::steady_clock::now();
    if (port < 0 || port > 65535) co_return ProbeResult::down();
    auto ex = co_await asio::this_coro::executor;
    std::vector<tcp::endpoint> endpoints;
    boost::system::error_code ec;
    auto literal = asio::ip::make_address(address, ec);
    if (!ec) {
        endpoints.emplace_back(literal, static_cast<unsigned short>(port));
    } else {
        // Names go to the resolver's own thread, in the resolver's order, as getaddrinfo gives them.
        tcp::resolver resolver(ex);
        auto [rec, found] = co_await resolver.async_resolve(address, std::to_string(port),
                                                            asio::as_tuple(asio::use_awaitable));
        if (rec) co_return ProbeResult::down();
        for (const auto& entry : found)
            endpoints.push_back(entry.endpoint());
    }
    asio::steady_timer limit(ex);
    for (const auto& endpoint : endpoints) {
        tcp::socket socket(ex);
        socket.open(endpoint.protocol(), ec);
        if (ec) continue;
        limit.expires_after(std::chrono::seconds(timeout_s));
        auto [order, connect_ec, limit_ec] =
            co_await asio::experimental::make_parallel_group(socket.async_connect(endpoint, asio::deferred),
                                                             limit.async_wait(asio::deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        (void)limit_ec;
        if (order[0] == 0 && !connect_ec) {
            std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
            co_return ProbeResult::up_after(elapsed.count());
        }
        if (connect_ec == asio::error::operation_aborted && limit_ec == asio::error::operation_aborted)
            throw boost::system::system_error(asio::error::operation_aborted);
    }
    co_return ProbeResult::down();
}

asio::awaitable<ProbeResult> check_telnet_async(std::string address, int port, int timeout_s) {
    co_return co_await check_tcp_async(std::move(address), port, timeout_s);
}

}  // namespace tamvik::checks
