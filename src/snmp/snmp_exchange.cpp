#include "snmp/snmp_exchange.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <random>

#include "snmp/snmp_messages.h"

namespace tamvik::snmp {

std::optional<Ipv4Endpoint> _snmp_resolve_ipv4(const std::string& host, std::uint16_t port) {
    in_addr literal{};
    if (inet_pton(AF_INET, host.c_str(), &literal) == 1) return Ipv4Endpoint{ntohl(literal.s_addr), port};
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (host.empty() || getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr)
        return std::nullopt;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    Ipv4Endpoint ep{ntohl(sin->sin_addr.s_addr), port};
    freeaddrinfo(found);
    return ep;
}

std::uint32_t _snmp_new_request_id() {
    // The system's entropy source, not a seeded PRNG: someone who sees a few of our ids must
    // not be able to predict the next one.
    thread_local std::random_device source;
    return static_cast<std::uint32_t>(source()) & 0x7FFFFFFFu;
}

std::optional<SnmpUdpSocket> SnmpUdpSocket::open() {
    platform::socket_handle fd = platform::open_socket(AF_INET, SOCK_DGRAM, 0, false);
    if (fd == platform::invalid_socket) return std::nullopt;
    return SnmpUdpSocket(fd);
}

SnmpUdpSocket& SnmpUdpSocket::operator=(SnmpUdpSocket&& other) noexcept {
    if (this != &other) {
        platform::close_socket(fd_);
        fd_ = other.fd_;
        other.fd_ = platform::invalid_socket;
    }
    return *this;
}

SnmpUdpSocket::~SnmpUdpSocket() {
    platform::close_socket(fd_);
}

std::optional<Bytes> _snmp_exchange(SnmpUdpSocket& socket, const Ipv4Endpoint& peer, std::string_view request,
                                    std::uint32_t request_id, double timeout_s) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(peer.address);
    to.sin_port = htons(peer.port);
    if (platform::send_bytes_to(socket.fd(), request.data(), request.size(),
                                reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0)
        return std::nullopt;

    using clock = std::chrono::steady_clock;
    const auto deadline =
        clock::now() + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(
                           std::isfinite(timeout_s) ? std::max(0.0, timeout_s) : 0.0));
    char buf[SNMP_MAX_DATAGRAM_BYTES];
    for (;;) {
        auto left = std::chrono::duration<double, std::milli>(deadline - clock::now()).count();
        if (left <= 0) return std::nullopt;
        pollfd p{socket.fd(), POLLIN, 0};
        int ready = platform::poll_sockets(&p, 1, static_cast<int>(std::ceil(left)));
        if (ready < 0) {
            if (platform::error_is_interrupt(platform::socket_error())) continue;
            return std::nullopt;
        }
        if (ready == 0) continue;  // the loop head decides whether the deadline has passed
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        long n = platform::recv_bytes_from(socket.fd(), buf, sizeof buf, reinterpret_cast<sockaddr*>(&from),
                                           &from_len);
        if (n < 0) {
            int err = platform::socket_error();
            if (platform::error_is_interrupt(err) || platform::error_is_would_block(err)) continue;
            return std::nullopt;
        }
        std::string_view datagram(buf, static_cast<std::size_t>(n));
        auto id = _snmp_read_request_id(datagram);
        bool from_peer = from_len >= static_cast<socklen_t>(sizeof(sockaddr_in)) &&
                         from.sin_family == AF_INET && ntohl(from.sin_addr.s_addr) == peer.address &&
                         ntohs(from.sin_port) == peer.port;
        if ((id && *id == static_cast<std::int64_t>(request_id)) || (!id && from_peer))
            return Bytes(datagram);
    }
}

}  // namespace tamvik::snmp
