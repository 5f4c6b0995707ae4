// How one SNMP value is shown to users: a type name and a display text.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace tamvik::snmp {

// Tags without an entry are named "0x" and two lower-case hex digits.
extern const std::map<std::uint8_t, std::string_view> SNMP_TYPE_NAMES;

std::string _snmp_type_name(std::uint8_t tag);

struct DisplayValue {
    std::string type;
    std::string text;

    bool operator==(const DisplayValue&) const = default;
};

// Never fails for a well-formed value; an OBJECT IDENTIFIER value that ends inside a
// subidentifier throws SnmpTruncated, like every other OID read.
DisplayValue _snmp_decode_value(std::uint8_t tag, std::string_view value);

// The OCTET STRING rule on its own: the text when it is strict UTF-8 and printable (or exactly
// "", "\t" or "\n"), else hexadecimal.
std::string _snmp_octets_display(std::string_view bytes);

}  // namespace tamvik::snmp
