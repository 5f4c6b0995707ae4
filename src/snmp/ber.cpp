#include "snmp/ber.h"

#include <charconv>
#include <limits>
#include <optional>
#include <vector>

#include "snmp/snmp_bignum.h"

namespace tamvik::snmp {

namespace {

constexpr std::size_t SIZE_MAX_V = std::numeric_limits<std::size_t>::max();

std::size_t add_saturating(std::size_t a, std::size_t b) {
    return b > SIZE_MAX_V - a ? SIZE_MAX_V : a + b;
}

void append_base128(Bytes& out, std::uint64_t v) {
    char buf[10];
    int n = 0;
    do {
        buf[n++] = static_cast<char>(v & 0x7F);
        v >>= 7;
    } while (v != 0);
    while (n > 1)
        out.push_back(static_cast<char>(buf[--n] | 0x80));
    out.push_back(buf[0]);
}

std::optional<std::uint64_t> parse_u64(std::string_view digits) {
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return v;
}

// Leading zeros carry no width.
std::string_view significant_digits(std::string_view digits) {
    std::size_t nz = digits.find_first_not_of('0');
    return nz == std::string_view::npos ? digits.substr(digits.size() - 1) : digits.substr(nz);
}

// 2^224 has 68 decimal digits: a longer number is wider than the bound without converting it
// (which would itself take time growing with the square of its length).
constexpr std::size_t MAX_SUBID_DIGITS = 68;

Bytes checked_base128(const BigUnsigned& v, std::string_view oid_text) {
    Bytes groups = v.to_base128();
    if (groups.size() > SNMP_OID_MAX_SUBID_GROUPS)
        throw SnmpEncodeError("cannot encode OID \"" + std::string(oid_text) + "\": a number is wider than " +
                              std::to_string(SNMP_OID_MAX_SUBID_GROUPS * 7) + " bits");
    return groups;
}

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

Bytes _snmp_encode_length(std::size_t n) {
    if (n < 0x80) return Bytes(1, static_cast<char>(n));
    char buf[sizeof(std::size_t)];
    int k = 0;
    while (n != 0) {
        buf[k++] = static_cast<char>(n & 0xFF);
        n >>= 8;
    }
    Bytes out;
    out.reserve(1 + k);
    out.push_back(static_cast<char>(0x80 + k));
    while (k > 0)
        out.push_back(buf[--k]);
    return out;
}

Bytes _snmp_tlv(std::uint8_t tag, std::string_view value) {
    Bytes out;
    Bytes len = _snmp_encode_length(value.size());
    out.reserve(1 + len.size() + value.size());
    out.push_back(static_cast<char>(tag));
    out += len;
    out += value;
    return out;
}

Bytes _snmp_encode_integer(std::uint64_t n) {
    char buf[9];
    int k = 0;
    do {
        buf[k++] = static_cast<char>(n & 0xFF);
        n >>= 8;
    } while (n != 0);
    // A set top bit would read back as negative.
    if (static_cast<unsigned char>(buf[k - 1]) & 0x80) buf[k++] = 0;
    Bytes value;
    while (k > 0)
        value.push_back(buf[--k]);
    return _snmp_tlv(SNMP_TAG_INTEGER, value);
}

Bytes _snmp_encode_oid(std::string_view oid_text) {
    std::vector<std::string_view> pieces;
    std::size_t pos = 0;
    while (pos <= oid_text.size()) {
        std::size_t dot = oid_text.find('.', pos);
        if (dot == std::string_view::npos) dot = oid_text.size();
        if (dot > pos) pieces.push_back(oid_text.substr(pos, dot - pos));
        pos = dot + 1;
    }
    for (auto& p : pieces) {
        if (!all_digits(p))
            throw SnmpEncodeError("cannot encode OID \"" + std::string(oid_text) + "\": \"" + std::string(p) +
                                  "\" is not a decimal number");
        p = significant_digits(p);
        if (p.size() > MAX_SUBID_DIGITS)
            throw SnmpEncodeError("cannot encode OID \"" + std::string(oid_text) +
                                  "\": a number is wider than " +
                                  std::to_string(SNMP_OID_MAX_SUBID_GROUPS * 7) + " bits");
    }
    if (pieces.size() < 2)
        throw SnmpEncodeError("cannot encode OID \"" + std::string(oid_text) + "\": fewer than two numbers");

    Bytes body;
    body.reserve(pieces.size() + 4);
    auto first = parse_u64(pieces[0]);
    auto second = parse_u64(pieces[1]);
    if (first && second && *first <= (std::numeric_limits<std::uint64_t>::max() - *second) / 40) {
        append_base128(body, *first * 40 + *second);
    } else {
        BigUnsigned v = *BigUnsigned::from_decimal(pieces[0]);
        v.mul_add(40, 0);
        v.add(*BigUnsigned::from_decimal(pieces[1]));
        body += checked_base128(v, oid_text);
    }
    for (std::size_t i = 2; i < pieces.size(); ++i) {
        if (auto small = parse_u64(pieces[i]))
            append_base128(body, *small);
        else
            body += checked_base128(*BigUnsigned::from_decimal(pieces[i]), oid_text);
    }
    return _snmp_tlv(SNMP_TAG_OID, body);
}

Tlv _snmp_read_tlv(std::string_view data, std::size_t offset) {
    if (offset >= data.size()) throw SnmpTruncated("truncated SNMP data: missing tag byte");
    if (offset + 1 >= data.size()) throw SnmpTruncated("truncated SNMP data: missing length byte");
    Tlv t;
    t.tag = static_cast<std::uint8_t>(data[offset]);
    auto first = static_cast<unsigned char>(data[offset + 1]);
    std::size_t length = 0;
    std::size_t start = 0;
    if (first < 0x80) {
        length = first;
        start = offset + 2;
    } else {
        std::size_t k = first & 0x7F;
        std::size_t have = std::min(k, data.size() - (offset + 2));
        for (std::size_t i = 0; i < have; ++i) {
            if (length > (SIZE_MAX_V >> 8)) {
                length = SIZE_MAX_V;
                break;
            }
            length = (length << 8) | static_cast<unsigned char>(data[offset + 2 + i]);
        }
        start = offset + 2 + k;
    }
    std::size_t avail_start = std::min(start, data.size());
    t.value = data.substr(avail_start, std::min(length, data.size() - avail_start));
    t.next = add_saturating(start, length);
    return t;
}

std::string _snmp_decode_oid(std::string_view value) {
    std::string out;
    if (value.empty()) return out;
    out.reserve(value.size() * 3);
    bool first = true;
    std::size_t i = 0;
    char buf[24];
    while (i < value.size()) {
        // Fast path while the subidentifier fits in 64 bits; wider ones switch to BigUnsigned.
        std::uint64_t acc = 0;
        std::optional<BigUnsigned> big;
        bool done = false;
        std::size_t groups = 0;  // from the first non-zero group on
        while (i < value.size()) {
            auto b = static_cast<unsigned char>(value[i++]);
            if ((groups > 0 || (b & 0x7F) != 0) && ++groups > SNMP_OID_MAX_SUBID_GROUPS)
                throw SnmpMalformed("OID subidentifier wider than " +
                                    std::to_string(SNMP_OID_MAX_SUBID_GROUPS * 7) + " bits");
            if (big) {
                big->mul_add(128, b & 0x7F);
            } else if (acc >> 57) {
                big.emplace(acc);
                big->mul_add(128, b & 0x7F);
            } else {
                acc = (acc << 7) | (b & 0x7F);
            }
            if (!(b & 0x80)) {
                done = true;
                break;
            }
        }
        if (!done) throw SnmpTruncated("truncated OID: value ends inside a subidentifier");
        if (first) {
            first = false;
            std::uint32_t x = 2;
            if (big) {
                big->sub_small(80);
            } else {
                x = acc < 40 ? 0 : acc < 80 ? 1 : 2;
                acc -= 40 * x;
            }
            out.push_back(static_cast<char>('0' + x));
            out.push_back('.');
        } else {
            out.push_back('.');
        }
        if (big) {
            out += big->to_decimal();
        } else {
            auto r = std::to_chars(buf, buf + sizeof buf, acc);
            out.append(buf, r.ptr);
        }
    }
    return out;
}

std::int64_t _snmp_decode_signed(std::string_view value) {
    if (value.empty()) return 0;
    bool negative = static_cast<unsigned char>(value[0]) & 0x80;
    auto fill = static_cast<char>(negative ? 0xFF : 0x00);
    // Redundant sign-extension octets carry no magnitude.
    while (value.size() > 1 && value[0] == fill &&
           (static_cast<bool>(static_cast<unsigned char>(value[1]) & 0x80) == negative))
        value.remove_prefix(1);
    if (value.size() > 8)
        return negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    std::uint64_t u = negative ? ~std::uint64_t{0} : 0;
    for (char c : value)
        u = (u << 8) | static_cast<unsigned char>(c);
    return static_cast<std::int64_t>(u);
}

std::string _snmp_hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(bytes.size() * 2, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        auto b = static_cast<unsigned char>(bytes[i]);
        out[2 * i] = digits[b >> 4];
        out[2 * i + 1] = digits[b & 0x0F];
    }
    return out;
}

}  // namespace tamvik::snmp
