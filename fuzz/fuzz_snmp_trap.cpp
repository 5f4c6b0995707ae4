// Feeds raw datagrams to the trap parser exactly as the listener receives them. Anything may come
// in on UDP 162; the parser must answer every datagram with a record or nothing, never a crash,
// and a record only ever names a known trap kind.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/utf8.h"
#include "snmp/snmp_trap.h"

using namespace tamvik::snmp;

namespace {
bool known_name(std::string_view name) {
    if (name == "enterpriseSpecific" || name == "other") return true;
    for (std::string_view n : SNMP_GENERIC_TRAP_NAMES)
        if (n == name) return true;
    return false;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    std::string_view data(reinterpret_cast<const char*>(bytes), size);
    auto record = _snmp_parse_trap(data);
    if (!record) return 0;
    if (record->version != "1" && record->version != "2c" && record->version != "3") std::abort();
    if (!known_name(record->trap_type)) std::abort();
    // The community is always valid UTF-8, whatever bytes came in.
    if (tamvik::utf8_sanitize(record->community) != record->community) std::abort();
    (void)_snmp_trap_status(record->trap_type);
    return 0;
}
