// Peers for the metric tests: a recording UDP relay in front of snmpd, and the request reader and
// reply builder that scripted responders use to answer multi-OID GETs.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../../peers/snmp_peers.h"
#include "snmp/ber.h"

namespace tamvik::snmp::test {

// A GetRequest as a device sees it.
struct MultiRequest {
    std::int64_t version = 0;
    std::uint8_t pdu = 0;
    std::string id_element;  // the request id, as sent
    std::vector<std::string> oids;
};

inline MultiRequest read_multi_request(std::string_view d) {
    MultiRequest q;
    Tlv msg = _snmp_read_tlv(d, 0);
    Tlv ver = _snmp_read_tlv(msg.value, 0);
    Tlv community = _snmp_read_tlv(msg.value, ver.next);
    Tlv pdu = _snmp_read_tlv(msg.value, community.next);
    Tlv id = _snmp_read_tlv(pdu.value, 0);
    Tlv status = _snmp_read_tlv(pdu.value, id.next);
    Tlv index = _snmp_read_tlv(pdu.value, status.next);
    Tlv list = _snmp_read_tlv(pdu.value, index.next);
    q.version = _snmp_decode_signed(ver.value);
    q.pdu = pdu.tag;
    q.id_element = std::string(pdu.value.substr(0, id.next));
    for (std::size_t off = 0; off < list.value.size();) {
        Tlv vb = _snmp_read_tlv(list.value, off);
        q.oids.push_back(_snmp_decode_oid(_snmp_read_tlv(vb.value, 0).value));
        off = vb.next;
    }
    return q;
}

inline std::string varbind(const std::string& oid, const std::string& value_element) {
    return _snmp_tlv(0x30, _snmp_encode_oid(oid) + value_element);
}

inline std::string octets(const std::string& text) {
    return _snmp_tlv(0x04, text);
}

// A GetResponse to `q` (its own id) with the given status, index and varbinds; a negative index
// is written as one two's-complement byte.
inline std::string multi_reply(const MultiRequest& q, int status, int index, const std::string& varbinds,
                               std::uint8_t pdu_tag = 0xA2) {
    std::string pdu = q.id_element + _snmp_tlv(0x02, std::string(1, static_cast<char>(status))) +
                      _snmp_tlv(0x02, std::string(1, static_cast<char>(index))) + _snmp_tlv(0x30, varbinds);
    return _snmp_tlv(0x30, _snmp_encode_integer(static_cast<std::uint64_t>(q.version)) + octets("public") +
                               _snmp_tlv(pdu_tag, pdu));
}

// Every requested OID answered with the same text value.
inline std::string echo_values(const MultiRequest& q, const std::string& text) {
    std::string vbs;
    for (const auto& oid : q.oids)
        vbs += varbind(oid, octets(text));
    return vbs;
}

// Sits between a client and an upstream UDP service on 127.0.0.1, forwarding both ways and
// recording each request with the times it arrived and its reply went back.
class UdpRelay {
  public:
    struct Exchange {
        std::string request;
        peers::Clock::time_point asked;
        peers::Clock::time_point answered{};  // epoch while no reply has come
    };

    explicit UdpRelay(std::uint16_t upstream_port) : upstream_(peers::loopback(upstream_port)) {
        front_ = peers::bound_udp_socket(&port_);
        back_ = peers::bound_udp_socket(nullptr);
        if (front_ >= 0 && back_ >= 0) thread_ = std::thread([this] { run(); });
    }
    ~UdpRelay() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (front_ >= 0) ::close(front_);
        if (back_ >= 0) ::close(back_);
    }
    UdpRelay(const UdpRelay&) = delete;
    UdpRelay& operator=(const UdpRelay&) = delete;

    bool ready() const { return thread_.joinable(); }
    std::uint16_t port() const { return port_; }
    std::vector<Exchange> exchanges() const {
        std::lock_guard lock(mutex_);
        return exchanges_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        exchanges_.clear();
    }

  private:
    void run() {
        char buf[65536];
        sockaddr_in client{};
        socklen_t client_len = 0;
        while (!stop_) {
            pollfd p[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
            if (::poll(p, 2, 50) <= 0) continue;
            if (p[0].revents & POLLIN) {
                client_len = sizeof client;
                ssize_t n =
                    ::recvfrom(front_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&client), &client_len);
                if (n >= 0) {
                    {
                        std::lock_guard lock(mutex_);
                        exchanges_.push_back(
                            {std::string(buf, static_cast<std::size_t>(n)), peers::Clock::now()});
                    }
                    ::sendto(back_, buf, static_cast<std::size_t>(n), 0,
                             reinterpret_cast<const sockaddr*>(&upstream_), sizeof upstream_);
                }
            }
            if ((p[1].revents & POLLIN) && client_len > 0) {
                ssize_t n = ::recv(back_, buf, sizeof buf, 0);
                if (n >= 0) {
                    {
                        std::lock_guard lock(mutex_);
                        if (!exchanges_.empty()) exchanges_.back().answered = peers::Clock::now();
                    }
                    ::sendto(front_, buf, static_cast<std::size_t>(n), 0,
                             reinterpret_cast<sockaddr*>(&client), client_len);
                }
            }
        }
    }

    sockaddr_in upstream_;
    int front_ = -1, back_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<Exchange> exchanges_;
    std::thread thread_;
};

}  // namespace tamvik::snmp::test
