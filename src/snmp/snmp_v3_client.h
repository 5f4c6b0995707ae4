// The SNMPv3 client behind the three operations: one object per call, owning its socket, its
// keys and what it learns of the engine, all dropped with it. It discovers the engine on its
// first request, resynchronises once on a notInTimeWindow report, retransmits on silence and
// never waits past the deadline it was created with.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "snmp/snmp_exchange.h"
#include "snmp/snmp_v3.h"
#include "snmp/snmp_v3_message.h"

namespace tamvik::snmp {

// Every failure of the client: silence, a report, an unknown protocol, a bad reply. The text
// names what went wrong and never carries a key.
class SnmpV3Failure : public SnmpError {
    using SnmpError::SnmpError;
};

// A request unanswered for this long is sent again, up to SNMP_V3_SENDS times in all.
inline constexpr double SNMP_V3_RETRANSMIT_S = 1.0;
inline constexpr int SNMP_V3_SENDS = 3;

class SnmpV3Client {
  public:
    using Clock = std::chrono::steady_clock;

    // Resolves the address, recognises the protocol names and derives the keys; throws
    // SnmpV3Failure when any of that fails.
    SnmpV3Client(const std::string& address, int port, const SnmpV3Credentials& credentials,
                 Clock::time_point deadline);
    ~SnmpV3Client();
    SnmpV3Client(const SnmpV3Client&) = delete;
    SnmpV3Client& operator=(const SnmpV3Client&) = delete;

    // One request and its Response PDU (error status included; the caller judges it). Throws
    // SnmpV3Failure on a report, on silence until the deadline and on anything else.
    SnmpV3Pdu request(std::uint8_t pdu_type, const std::vector<std::string>& oids);

  private:
    void discover();
    SnmpV3EngineView engine_view() const;
    // Sends and waits for the reply to `msg_id` that passes the security checks.
    SnmpV3Received exchange(const Bytes& message, std::int64_t msg_id, std::int64_t request_id,
                            const SnmpV3Keys* keys);

    Clock::time_point deadline_;
    Ipv4Endpoint peer_{};
    std::optional<SnmpUdpSocket> socket_;
    Bytes user_;
    std::optional<SnmpAuthProtocol> auth_;
    std::optional<SnmpPrivProtocol> priv_;
    Bytes auth_pass_, priv_pass_;  // the pass phrases, until the engine id is known
    bool discovered_ = false;
    SnmpV3Keys keys_;
    std::uint32_t boots_ = 0, time_ = 0;
    Clock::time_point time_at_{};
};

}  // namespace tamvik::snmp
