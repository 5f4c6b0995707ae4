#include "snmp/snmp_display.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "snmp/ber.h"
#include "snmp/snmp_bignum.h"

namespace tamvik::snmp {

const std::map<std::uint8_t, std::string_view> SNMP_TYPE_NAMES = {
    {SNMP_TAG_INTEGER, "INTEGER"},
    {SNMP_TAG_OCTET_STRING, "OCTET STRING"},
    {SNMP_TAG_NULL, "NULL"},
    {SNMP_TAG_OID, "OID"},
    {SNMP_TAG_IP_ADDRESS, "IpAddress"},
    {SNMP_TAG_COUNTER32, "Counter32"},
    {SNMP_TAG_GAUGE32, "Gauge32"},
    {SNMP_TAG_TIMETICKS, "TimeTicks"},
    {SNMP_TAG_OPAQUE, "Opaque"},
    {SNMP_TAG_COUNTER64, "Counter64"},
};

std::string _snmp_type_name(std::uint8_t tag) {
    auto it = SNMP_TYPE_NAMES.find(tag);
    if (it != SNMP_TYPE_NAMES.end()) return std::string(it->second);
    static constexpr char digits[] = "0123456789abcdef";
    return std::string{'0', 'x', digits[tag >> 4], digits[tag & 0x0F]};
}

namespace {

std::string unsigned_text(std::string_view bytes) {
    while (!bytes.empty() && bytes[0] == '\0')
        bytes.remove_prefix(1);
    if (bytes.size() <= 8) {
        std::uint64_t v = 0;
        for (char c : bytes)
            v = (v << 8) | static_cast<unsigned char>(c);
        return std::to_string(v);
    }
    return BigUnsigned::from_bytes(bytes).to_decimal();
}

std::string signed_text(std::string_view bytes) {
    if (bytes.empty()) return "0";
    if (bytes.size() <= 8) return std::to_string(_snmp_decode_signed(bytes));
    if (!(static_cast<unsigned char>(bytes[0]) & 0x80)) return unsigned_text(bytes);
    // Magnitude of a negative two's-complement number: invert, then add one.
    std::string inverted(bytes);
    for (auto& c : inverted)
        c = static_cast<char>(~static_cast<unsigned char>(c));
    BigUnsigned magnitude = BigUnsigned::from_bytes(inverted);
    magnitude.mul_add(1, 1);
    return "-" + magnitude.to_decimal();
}

bool unprintable_category(UChar32 c) {
    switch (u_charType(c)) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_SURROGATE:
        case U_PRIVATE_USE_CHAR:
        case U_UNASSIGNED:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
            return true;
        case U_SPACE_SEPARATOR:
            return c != 0x20;
        default:
            return false;
    }
}

}  // namespace

std::string _snmp_octets_display(std::string_view bytes) {
    if (bytes.empty() || bytes == "\t" || bytes == "\n") return std::string(bytes);
    const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
    auto length = static_cast<std::int32_t>(bytes.size());
    if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) return _snmp_hex(bytes);
    std::int32_t i = 0;
    while (i < length) {
        UChar32 c;
        // U8_NEXT is ICU's strict decoder: overlong forms, surrogates and values above
        // U+10FFFF come back negative.
        U8_NEXT(s, i, length, c);
        if (c < 0 || unprintable_category(c)) return _snmp_hex(bytes);
    }
    return std::string(bytes);
}

DisplayValue _snmp_decode_value(std::uint8_t tag, std::string_view value) {
    DisplayValue d;
    d.type = _snmp_type_name(tag);
    switch (tag) {
        case SNMP_TAG_INTEGER:
            d.text = signed_text(value);
            break;
        case SNMP_TAG_COUNTER32:
        case SNMP_TAG_GAUGE32:
        case SNMP_TAG_TIMETICKS:
        case SNMP_TAG_COUNTER64:
            d.text = unsigned_text(value);
            break;
        case SNMP_TAG_OCTET_STRING:
            d.text = _snmp_octets_display(value);
            break;
        case SNMP_TAG_OID:
            d.text = _snmp_decode_oid(value);
            break;
        case SNMP_TAG_IP_ADDRESS:
            if (value.size() == 4) {
                for (int i = 0; i < 4; ++i) {
                    if (i) d.text.push_back('.');
                    d.text += std::to_string(static_cast<unsigned char>(value[i]));
                }
            } else {
                d.text = _snmp_hex(value);
            }
            break;
        default:
            d.text = _snmp_hex(value);
            break;
    }
    return d;
}

}  // namespace tamvik::snmp
