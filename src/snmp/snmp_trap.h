// SNMP traps as the agent receives them: the two trap PDUs read with the BER layer, and the
// trap names and statuses they map to. Pure functions over bytes.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tamvik::snmp {

inline constexpr std::uint16_t SNMP_TRAP_PORT = 162;

// SNMPv1 generic trap numbers 0-5.
inline constexpr std::array<std::string_view, 6> SNMP_GENERIC_TRAP_NAMES = {
    "coldStart", "warmStart", "linkDown", "linkUp", "authenticationFailure", "egpNeighborLoss"};

// snmpTraps, with its final dot: the SNMPv2 trap <prefix>n is generic trap n - 1.
inline constexpr std::string_view SNMP_TRAP_OID_PREFIX = "1.3.6.1.6.3.1.1.5.";
// snmpTrapOID.0, the varbind that names an SNMPv2 trap.
inline constexpr std::string_view SNMP_TRAP_OID_VARBIND = "1.3.6.1.6.3.1.1.4.1.0";

// Trap name -> status reported. "enterpriseSpecific" and "other" have none.
extern const std::map<std::string_view, std::string_view> SNMP_TRAP_STATUS;

struct TrapRecord {
    std::string version;    // "1", "2c" or "3"
    std::string community;  // as UTF-8, bad sequences replaced by U+FFFD
    std::string trap_type;  // a generic name, "enterpriseSpecific" or "other"

    bool operator==(const TrapRecord&) const = default;
};

// A Trap-PDU (0xA4) or SNMPv2-Trap-PDU (0xA7); nothing for any other datagram (an
// InformRequest, an SNMPv3 message, anything cut short). Never throws.
std::optional<TrapRecord> _snmp_parse_trap(std::string_view datagram);

// The status a trap name reports, or nothing.
std::optional<std::string_view> _snmp_trap_status(std::string_view trap_type);

}  // namespace tamvik::snmp
