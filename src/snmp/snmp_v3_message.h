// SNMPv3 messages with the user-based security model: building a request (plain, signed,
// signed and encrypted) and taking a reply apart again, verifying and decrypting on the way.
// Pure functions over bytes and keys; every read is bounds-checked, and anything that does not
// fit the layout throws SnmpError, never reads past the datagram.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "snmp/ber.h"
#include "snmp/snmp_exchange.h"
#include "snmp/snmp_usm.h"

namespace tamvik::snmp {

inline constexpr std::uint8_t SNMP_PDU_GET_BULK_REQUEST = 0xA5;
inline constexpr std::uint8_t SNMP_PDU_REPORT = 0xA8;

inline constexpr std::uint8_t SNMP_V3_FLAG_AUTH = 0x01;
inline constexpr std::uint8_t SNMP_V3_FLAG_PRIV = 0x02;
inline constexpr std::uint8_t SNMP_V3_FLAG_REPORTABLE = 0x04;

inline constexpr std::int64_t SNMP_V3_VERSION = 3;
inline constexpr std::int64_t SNMP_V3_USM_MODEL = 3;
// What we tell the device it may send us: the largest UDP payload over IPv4.
inline constexpr std::int64_t SNMP_V3_MAX_MESSAGE_SIZE = 65507;

// The report counters a device answers with instead of a Response (usmStats*).
inline constexpr std::string_view SNMP_USM_UNSUPPORTED_SEC_LEVELS = "1.3.6.1.6.3.15.1.1.1.0";
inline constexpr std::string_view SNMP_USM_NOT_IN_TIME_WINDOWS = "1.3.6.1.6.3.15.1.1.2.0";
inline constexpr std::string_view SNMP_USM_UNKNOWN_USER_NAMES = "1.3.6.1.6.3.15.1.1.3.0";
inline constexpr std::string_view SNMP_USM_UNKNOWN_ENGINE_IDS = "1.3.6.1.6.3.15.1.1.4.0";
inline constexpr std::string_view SNMP_USM_WRONG_DIGESTS = "1.3.6.1.6.3.15.1.1.5.0";
inline constexpr std::string_view SNMP_USM_DECRYPTION_ERRORS = "1.3.6.1.6.3.15.1.1.6.0";

// The keys of one user at one engine, already localised.
struct SnmpV3Keys {
    Bytes user;
    Bytes engine_id;
    std::optional<SnmpAuthProtocol> auth;
    Bytes auth_key;
    std::optional<SnmpPrivProtocol> priv;  // only together with auth
    Bytes priv_key;
};

struct SnmpV3Varbind {
    std::string oid;
    std::uint8_t tag = 0;
    Bytes value;

    bool operator==(const SnmpV3Varbind&) const = default;
};

struct SnmpV3Pdu {
    std::uint8_t type = 0;
    std::int64_t request_id = 0;
    std::int64_t error_status = 0;
    std::int64_t error_index = 0;
    std::vector<SnmpV3Varbind> varbinds;
};

// What the outgoing message says about the engine: its id, boots and time as we believe them.
struct SnmpV3EngineView {
    Bytes engine_id;
    std::uint32_t boots = 0;
    std::uint32_t time = 0;
};

// A request of `pdu_type` for `oids` (each with a NULL value). Without keys (or with keys
// that carry no auth) it goes unauthenticated. The discovery probe is this with an empty
// engine view, no keys, no user and no OIDs. Throws SnmpEncodeError for an OID that cannot be
// encoded.
Bytes _snmp_v3_build_request(std::int64_t msg_id, std::uint8_t pdu_type, std::int64_t request_id,
                             const std::vector<std::string>& oids, const SnmpV3EngineView& engine,
                             const Bytes& user, const SnmpV3Keys* keys);

// The outer layers of a received message, before any security check.
struct SnmpV3Envelope {
    std::int64_t msg_id = 0;
    std::uint8_t flags = 0;
    Bytes engine_id;
    std::int64_t boots = 0;
    std::int64_t time = 0;
    Bytes user;
    Bytes auth_params;
    Bytes priv_params;
    // The scopedPDU element when plain, the ciphertext when encrypted.
    Bytes data;
    // Offset of msgAuthenticationParameters' octets inside the datagram.
    std::size_t auth_offset = 0;
};

// Throws SnmpError when the datagram is not an SNMPv3 message with the USM model.
SnmpV3Envelope _snmp_v3_parse_envelope(std::string_view datagram);

// The msgID of an SNMPv3 message, read from the few octets in front of it and nothing more:
// the cheap test that lets a waiting client drop datagrams meant for another request before
// it spends a parse, an HMAC or a decryption on them. Nothing when those octets are not the
// start of an SNMPv3 message.
std::optional<std::int64_t> _snmp_v3_peek_msg_id(std::string_view datagram);

// Whether a datagram that arrived from `from` can be the reply to our message `msg_id` sent to
// `peer`: the same address and port, and that msgID. The only tests to make before
// _snmp_v3_process_incoming; whatever fails them is dropped unread.
bool _snmp_v3_may_be_reply(const Ipv4Endpoint& from, const Ipv4Endpoint& peer, std::string_view datagram,
                           std::int64_t msg_id);

// A received message once its security has been processed.
struct SnmpV3Received {
    SnmpV3Envelope envelope;
    bool authenticated = false;  // the HMAC was present and right under our key
    SnmpV3Pdu pdu;
};

// Verifies and decrypts with `keys` (nullptr: unauthenticated only). A message that claims
// authentication and fails the HMAC, that is encrypted when we hold no privacy key, or whose
// scopedPDU does not parse throws SnmpError. An unauthenticated message parses with
// authenticated false: the caller decides what it may believe from it.
SnmpV3Received _snmp_v3_process_incoming(std::string_view datagram, const SnmpV3Keys* keys);

// The scopedPDU alone (trailing octets, such as DES padding, are ignored).
SnmpV3Pdu _snmp_v3_parse_scoped_pdu(std::string_view scoped);

}  // namespace tamvik::snmp
