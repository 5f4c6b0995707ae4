// One SNMP request/reply exchange over UDP, shared by every v1/v2c operation (check, walk,
// single GET, and later the metric batches and the scan's SNMP identity).
//
// A reply is recognised by its request id, never by arrival order: ids are drawn at random,
// and a datagram is taken as the reply only when it carries the id that was sent, or when it
// comes from the very address and port that were asked and its id cannot be read at all (so
// that a broken answer from the device still reaches the parsers and is reported as such).
// Anything else is dropped and the wait goes on to the same deadline.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/net.h"
#include "snmp/ber.h"

namespace tamvik::snmp {

// Replies beyond this are cut by the receive call; the parsers then see the first part.
inline constexpr std::size_t SNMP_MAX_DATAGRAM_BYTES = 4096;

// Host byte order.
struct Ipv4Endpoint {
    std::uint32_t address = 0;
    std::uint16_t port = 0;

    bool operator==(const Ipv4Endpoint&) const = default;
};

// An IPv4 literal or a host name with an IPv4 address; nothing when it does not resolve.
std::optional<Ipv4Endpoint> _snmp_resolve_ipv4(const std::string& host, std::uint16_t port);

// Unpredictable, non-negative, 31 bits.
std::uint32_t _snmp_new_request_id();

// An IPv4 UDP socket on a port the system picks; closed when the object goes.
class SnmpUdpSocket {
  public:
    // Nothing when the system refuses a socket.
    static std::optional<SnmpUdpSocket> open();

    SnmpUdpSocket(SnmpUdpSocket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    SnmpUdpSocket& operator=(SnmpUdpSocket&& other) noexcept;
    SnmpUdpSocket(const SnmpUdpSocket&) = delete;
    SnmpUdpSocket& operator=(const SnmpUdpSocket&) = delete;
    ~SnmpUdpSocket();

    platform::socket_handle fd() const { return fd_; }

  private:
    explicit SnmpUdpSocket(platform::socket_handle fd) : fd_(fd) {}
    platform::socket_handle fd_ = platform::invalid_socket;
};

// Sends `request` to `peer` and waits up to `timeout_s` after the send for its reply (see
// above). Nothing on time-out, on a send or receive failure, or when nothing matched.
std::optional<Bytes> _snmp_exchange(SnmpUdpSocket& socket, const Ipv4Endpoint& peer, std::string_view request,
                                    std::uint32_t request_id, double timeout_s);

}  // namespace tamvik::snmp
