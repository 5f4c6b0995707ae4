#include "snmp/snmp_check_async.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cmath>

#include "snmp/snmp_exchange.h"
#include "snmp/snmp_messages.h"
#include "snmp/snmp_v1v2c.h"

namespace tamvik::snmp {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using Clock = std::chrono::steady_clock;

asio::awaitable<checks::ProbeResult> check_snmp_async(std::string address, int port, std::string community,
                                                      std::string version, std::optional<std::string> oid,
                                                      double timeout_s) {
    using checks::ProbeResult;
    std::uint32_t id = 0;
    Bytes request;
    try {
        id = _snmp_new_request_id();
        request = _snmp_build_get_request(community, _snmp_wire_version(version),
                                          oid ? std::string_view(*oid) : SNMP_SYS_UPTIME_OID, id);
    } catch (...) {
        // An OID that cannot be encoded: the device is not shown up.
        co_return ProbeResult::down();
    }
    const auto started = Clock::now();
    if (port < 0 || port > 65535) co_return ProbeResult::down();
    auto ex = co_await asio::this_coro::executor;
    udp::endpoint peer;
    boost::system::error_code ec;
    auto literal = asio::ip::make_address_v4(address, ec);
    if (!ec) {
        peer = udp::endpoint(literal, static_cast<unsigned short>(port));
    } else {
        udp::resolver resolver(ex);
        auto [rec, found] = co_await resolver.async_resolve(udp::v4(), address, std::to_string(port),
                                                            asio::as_tuple(asio::use_awaitable));
        if (rec || found.empty()) co_return ProbeResult::down();
        peer = found.begin()->endpoint();
    }
    udp::socket socket(ex);
    socket.open(udp::v4(), ec);
    if (ec) co_return ProbeResult::down();
    auto [send_ec, sent] =
        co_await socket.async_send_to(asio::buffer(request), peer, asio::as_tuple(asio::use_awaitable));
    (void)sent;
    if (send_ec) co_return ProbeResult::down();

    const auto deadline = started + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                        std::isfinite(timeout_s) ? std::max(0.0, timeout_s) : 0.0));
    asio::steady_timer limit(ex, deadline);
    std::array<char, SNMP_MAX_DATAGRAM_BYTES> buf;
    for (;;) {
        udp::endpoint from;
        auto [order, recv_ec, n, limit_ec] =
            co_await asio::experimental::make_parallel_group(
                socket.async_receive_from(asio::buffer(buf), from, asio::deferred),
                limit.async_wait(asio::deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        if (recv_ec == asio::error::operation_aborted && limit_ec == asio::error::operation_aborted)
            throw boost::system::system_error(asio::error::operation_aborted);
        if (order[0] == 1 || recv_ec) co_return ProbeResult::down();
        std::string_view datagram(buf.data(), n);
        // Matched as the blocking exchange matches: by request id, or by sender when no id reads.
        auto got = _snmp_read_request_id(datagram);
        bool from_peer = from == peer;
        if (!((got && *got == static_cast<std::int64_t>(id)) || (!got && from_peer))) continue;
        try {
            auto status = _snmp_parse_get_response(datagram);
            if (!status || *status != 0) co_return ProbeResult::down();
        } catch (...) {
            co_return ProbeResult::down();
        }
        co_return ProbeResult::up_after(
            std::chrono::duration<double, std::milli>(Clock::now() - started).count());
    }
}

}  // namespace tamvik::snmp
