// The small BER layer that SNMP v1/v2c messages need: single-byte tags, definite lengths and
// nothing else. Every function is pure and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tamvik::snmp {

// Raw octets travel in std::string / std::string_view: cheap to slice, and datagrams arrive
// as char buffers anyway.
using Bytes = std::string;

class SnmpError : public std::runtime_error {
    using std::runtime_error::runtime_error;
};
// The data has the wrong shape at a point a parser tests.
class SnmpMalformed : public SnmpError {
    using SnmpError::SnmpError;
};
// An element the layout needs is missing, or an OID ends inside a subidentifier.
class SnmpTruncated : public SnmpError {
    using SnmpError::SnmpError;
};
// OID text that cannot be put on the wire.
class SnmpEncodeError : public SnmpError {
    using SnmpError::SnmpError;
};

inline constexpr std::uint8_t SNMP_TAG_INTEGER = 0x02;
inline constexpr std::uint8_t SNMP_TAG_OCTET_STRING = 0x04;
inline constexpr std::uint8_t SNMP_TAG_NULL = 0x05;
inline constexpr std::uint8_t SNMP_TAG_OID = 0x06;
inline constexpr std::uint8_t SNMP_TAG_SEQUENCE = 0x30;
inline constexpr std::uint8_t SNMP_TAG_IP_ADDRESS = 0x40;
inline constexpr std::uint8_t SNMP_TAG_COUNTER32 = 0x41;
inline constexpr std::uint8_t SNMP_TAG_GAUGE32 = 0x42;
inline constexpr std::uint8_t SNMP_TAG_TIMETICKS = 0x43;
inline constexpr std::uint8_t SNMP_TAG_OPAQUE = 0x44;
inline constexpr std::uint8_t SNMP_TAG_COUNTER64 = 0x46;
inline constexpr std::uint8_t SNMP_TAG_NO_SUCH_OBJECT = 0x80;
inline constexpr std::uint8_t SNMP_TAG_NO_SUCH_INSTANCE = 0x81;
inline constexpr std::uint8_t SNMP_TAG_END_OF_MIB_VIEW = 0x82;
inline constexpr std::uint8_t SNMP_PDU_GET_REQUEST = 0xA0;
inline constexpr std::uint8_t SNMP_PDU_GET_NEXT_REQUEST = 0xA1;
inline constexpr std::uint8_t SNMP_PDU_GET_RESPONSE = 0xA2;
inline constexpr std::uint8_t SNMP_PDU_TRAP_V1 = 0xA4;
inline constexpr std::uint8_t SNMP_PDU_TRAP_V2 = 0xA7;

// The exception tags: a varbind that carries no value.
inline constexpr std::uint8_t SNMP_WALK_END_TAGS[] = {SNMP_TAG_NO_SUCH_OBJECT, SNMP_TAG_NO_SUCH_INSTANCE,
                                                      SNMP_TAG_END_OF_MIB_VIEW};
constexpr bool _snmp_is_end_tag(std::uint8_t tag) {
    return tag == SNMP_TAG_NO_SUCH_OBJECT || tag == SNMP_TAG_NO_SUCH_INSTANCE ||
           tag == SNMP_TAG_END_OF_MIB_VIEW;
}

// One element as read: its tag, its value (cut at the end of the data) and the offset just
// after it, which may lie beyond the data (saturating at SIZE_MAX, never wrapping).
struct Tlv {
    std::uint8_t tag = 0;
    std::string_view value;
    std::size_t next = 0;
};

Bytes _snmp_encode_length(std::size_t n);
Bytes _snmp_tlv(std::uint8_t tag, std::string_view value);
// Only non-negative numbers are ever sent.
Bytes _snmp_encode_integer(std::uint64_t n);
// The widest subidentifier the codec reads or writes, in base-128 groups (224 bits), not
// counting redundant leading zero groups. Engines use 32 bits; the headroom keeps wide
// numbers exact, and the bound keeps one subidentifier from costing time that grows with the
// square of its width (a spoofed datagram could otherwise hold a single 64 KiB one).
inline constexpr std::size_t SNMP_OID_MAX_SUBID_GROUPS = 32;

// Throws SnmpEncodeError for fewer than two numbers, a piece that is not ASCII digits, or a
// number (the first two combined) wider than SNMP_OID_MAX_SUBID_GROUPS.
Bytes _snmp_encode_oid(std::string_view oid_text);

// Lenient: throws SnmpTruncated only when the tag byte or the first length byte is missing.
// The returned value views into `data`.
Tlv _snmp_read_tlv(std::string_view data, std::size_t offset);

// Throws SnmpTruncated when the value ends inside a subidentifier, SnmpMalformed when a
// subidentifier is wider than SNMP_OID_MAX_SUBID_GROUPS.
std::string _snmp_decode_oid(std::string_view value);

// Big-endian two's-complement; empty gives 0. Numbers beyond 64 bits saturate at the int64
// bounds, so zero and sign are always kept (all callers only compare status words).
std::int64_t _snmp_decode_signed(std::string_view value);

// Lower-case hexadecimal, two digits per octet, no separators.
std::string _snmp_hex(std::string_view bytes);

}  // namespace tamvik::snmp
