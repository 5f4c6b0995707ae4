// SNMP v1/v2c messages: the three requests the agent sends and the parsers for what comes
// back. Pure functions over bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "snmp/ber.h"

namespace tamvik::snmp {

inline constexpr int SNMP_WIRE_VERSION_V1 = 0;
inline constexpr int SNMP_WIRE_VERSION_V2C = 1;

// "1" is SNMPv1; every other version text is SNMPv2c.
int _snmp_wire_version(std::string_view version_text);

// These throw SnmpEncodeError when an OID text cannot be encoded.
Bytes _snmp_build_get_request(std::string_view community, int wire_version, std::string_view oid,
                              std::uint32_t request_id);
Bytes _snmp_build_getnext_request(std::string_view community, int wire_version, std::string_view oid,
                                  std::uint32_t request_id);
Bytes _snmp_build_multi_get_request(std::string_view community, int wire_version,
                                    const std::vector<std::string>& oids, std::uint32_t request_id);

// The error status of a GetResponse; nothing when the datagram is no GetResponse at all or is
// cut short. Never throws.
std::optional<std::int64_t> _snmp_parse_get_response(std::string_view datagram);

struct GetNextResponse {
    std::int64_t error_status = 0;
    // All three are empty when error_status is not 0.
    std::optional<std::string> oid;
    std::optional<std::uint8_t> tag;
    std::optional<Bytes> value;

    bool operator==(const GetNextResponse&) const = default;
};

// For GETNEXT and single GET replies. Throws SnmpMalformed with exactly "not a valid SNMP
// message", "not a GetResponse-PDU" or "varbind name is not an OID", and SnmpTruncated.
GetNextResponse _snmp_parse_getnext_response(std::string_view datagram);

struct VarbindRecord {
    std::string oid;
    // Empty for an exception value and whenever the error status is not 0.
    std::optional<std::uint8_t> tag;
    std::optional<Bytes> value;

    bool operator==(const VarbindRecord&) const = default;
};

struct MultiGetResponse {
    std::int64_t error_status = 0;
    std::int64_t error_index = 0;
    std::vector<VarbindRecord> varbinds;

    bool operator==(const MultiGetResponse&) const = default;
};

// Throws like _snmp_parse_getnext_response.
MultiGetResponse _snmp_parse_multi_get_response(std::string_view datagram);

// The request id of any v1/v2c message (PDU tag not tested), or nothing when it cannot be
// read: no SEQUENCE at the start, an element missing, the id not a complete INTEGER. Used to
// tell a reply from stray or forged datagrams; ids wider than 64 bits saturate and so never
// match a 31-bit id.
std::optional<std::int64_t> _snmp_read_request_id(std::string_view datagram);

}  // namespace tamvik::snmp
