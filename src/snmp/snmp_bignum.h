// Unsigned integers of any size, for the few places where the wire allows numbers wider than
// 64 bits (counters, INTEGER values and OID subidentifiers): SNMP engines are free to send
// them and we must never print a wrapped value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamvik::snmp {

class BigUnsigned {
  public:
    BigUnsigned() = default;
    explicit BigUnsigned(std::uint64_t v);

    // Big-endian octets, any count (none gives 0).
    static BigUnsigned from_bytes(std::string_view big_endian);
    // ASCII digits only; anything else (including an empty text) gives nothing.
    static std::optional<BigUnsigned> from_decimal(std::string_view digits);

    bool is_zero() const { return limbs_.empty(); }
    // The value when it fits in 64 bits.
    std::optional<std::uint64_t> to_u64() const;

    // *this = *this * mul + add
    void mul_add(std::uint32_t mul, std::uint32_t add);
    void add(const BigUnsigned& other);
    // Requires *this >= v.
    void sub_small(std::uint32_t v);
    // *this /= div, giving the remainder.
    std::uint32_t divmod(std::uint32_t div);
    bool less_than(std::uint32_t v) const;

    std::string to_decimal() const;
    // The base-128 groups of an OID subidentifier, continuation bit on all but the last.
    std::string to_base128() const;

  private:
    void trim();
    std::vector<std::uint32_t> limbs_;  // least significant first, no high zero limbs
};

}  // namespace tamvik::snmp
