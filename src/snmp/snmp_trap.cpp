#include "snmp/snmp_trap.h"

#include "app/utf8.h"
#include "snmp/ber.h"

namespace tamvik::snmp {

const std::map<std::string_view, std::string_view> SNMP_TRAP_STATUS = {
    {"linkDown", "down"},
    {"linkUp", "up"},
    {"coldStart", "up"},
    {"warmStart", "up"},
    {"authenticationFailure", "down"},
    {"egpNeighborLoss", "down"},
};

namespace {

constexpr std::string_view ENTERPRISE_SPECIFIC = "enterpriseSpecific";
constexpr std::string_view OTHER = "other";

// A big-endian unsigned number of any width, when it fits below `limit`.
std::optional<std::uint64_t> small_unsigned(std::string_view bytes, std::uint64_t limit) {
    std::size_t i = 0;
    while (i < bytes.size() && bytes[i] == '\0')
        ++i;
    if (bytes.size() - i > 1) return std::nullopt;
    std::uint64_t v = i < bytes.size() ? static_cast<unsigned char>(bytes[i]) : 0;
    if (v >= limit) return std::nullopt;
    return v;
}

std::string_view generic_name(std::optional<std::uint64_t> number) {
    if (!number || *number >= SNMP_GENERIC_TRAP_NAMES.size()) return ENTERPRISE_SPECIFIC;
    return SNMP_GENERIC_TRAP_NAMES[*number];
}

// The trap name an snmpTrapOID.0 value gives.
std::string_view v2_trap_name(std::string_view trap_oid) {
    if (trap_oid.substr(0, SNMP_TRAP_OID_PREFIX.size()) != SNMP_TRAP_OID_PREFIX) return ENTERPRISE_SPECIFIC;
    std::string_view rest = trap_oid.substr(SNMP_TRAP_OID_PREFIX.size());
    if (rest.empty()) return OTHER;
    for (char c : rest)
        if (c < '0' || c > '9') return OTHER;
    // Leading zeros are harmless; anything longer than a few digits is past the table anyway.
    std::size_t i = 0;
    while (i + 1 < rest.size() && rest[i] == '0')
        ++i;
    rest = rest.substr(i);
    if (rest.size() > 2) return ENTERPRISE_SPECIFIC;
    unsigned n = 0;
    for (char c : rest)
        n = n * 10 + static_cast<unsigned>(c - '0');
    if (n == 0) return ENTERPRISE_SPECIFIC;
    return generic_name(n - 1);
}

}  // namespace

std::optional<TrapRecord> _snmp_parse_trap(std::string_view datagram) {
    try {
        Tlv message = _snmp_read_tlv(datagram, 0);
        if (message.tag != SNMP_TAG_SEQUENCE) return std::nullopt;
        Tlv version = _snmp_read_tlv(message.value, 0);
        Tlv community = _snmp_read_tlv(message.value, version.next);
        Tlv pdu = _snmp_read_tlv(message.value, community.next);
        TrapRecord r;
        r.community = utf8_sanitize(community.value);
        if (pdu.tag == SNMP_PDU_TRAP_V1) {
            Tlv enterprise = _snmp_read_tlv(pdu.value, 0);
            Tlv agent_address = _snmp_read_tlv(pdu.value, enterprise.next);
            Tlv generic = _snmp_read_tlv(pdu.value, agent_address.next);
            r.version = "1";
            r.trap_type = generic_name(small_unsigned(generic.value, SNMP_GENERIC_TRAP_NAMES.size()));
            return r;
        }
        if (pdu.tag != SNMP_PDU_TRAP_V2) return std::nullopt;
        Tlv request_id = _snmp_read_tlv(pdu.value, 0);
        Tlv error_status = _snmp_read_tlv(pdu.value, request_id.next);
        Tlv error_index = _snmp_read_tlv(pdu.value, error_status.next);
        Tlv varbinds = _snmp_read_tlv(pdu.value, error_index.next);
        r.version = small_unsigned(version.value, 2) == 1u ? "2c" : "3";
        r.trap_type = OTHER;
        std::size_t offset = 0;
        while (offset < varbinds.value.size()) {
            Tlv varbind = _snmp_read_tlv(varbinds.value, offset);
            Tlv name = _snmp_read_tlv(varbind.value, 0);
            if (_snmp_decode_oid(name.value) == SNMP_TRAP_OID_VARBIND) {
                Tlv value = _snmp_read_tlv(varbind.value, name.next);
                r.trap_type = v2_trap_name(_snmp_decode_oid(value.value));
                break;
            }
            offset = varbind.next;
        }
        return r;
    } catch (const SnmpError&) {
        return std::nullopt;
    }
}

std::optional<std::string_view> _snmp_trap_status(std::string_view trap_type) {
    auto it = SNMP_TRAP_STATUS.find(trap_type);
    if (it == SNMP_TRAP_STATUS.end()) return std::nullopt;
    return it->second;
}

}  // namespace tamvik::snmp
