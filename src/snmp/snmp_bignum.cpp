#include "snmp/snmp_bignum.h"

#include <algorithm>
#include <charconv>

namespace tamvik::snmp {

BigUnsigned::BigUnsigned(std::uint64_t v) {
    while (v != 0) {
        limbs_.push_back(static_cast<std::uint32_t>(v));
        v >>= 32;
    }
}

BigUnsigned BigUnsigned::from_bytes(std::string_view big_endian) {
    BigUnsigned r;
    r.limbs_.reserve(big_endian.size() / 4 + 1);
    std::uint32_t limb = 0;
    int shift = 0;
    for (auto it = big_endian.rbegin(); it != big_endian.rend(); ++it) {
        limb |= static_cast<std::uint32_t>(static_cast<unsigned char>(*it)) << shift;
        shift += 8;
        if (shift == 32) {
            r.limbs_.push_back(limb);
            limb = 0;
            shift = 0;
        }
    }
    if (shift != 0) r.limbs_.push_back(limb);
    r.trim();
    return r;
}

std::optional<BigUnsigned> BigUnsigned::from_decimal(std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    BigUnsigned r;
    // Nine digits at a time keep the chunk below 2^32.
    std::size_t i = 0;
    while (i < digits.size()) {
        std::size_t n = std::min<std::size_t>(9, digits.size() - i);
        std::uint32_t chunk = 0;
        std::uint32_t scale = 1;
        for (std::size_t j = 0; j < n; ++j) {
            char c = digits[i + j];
            if (c < '0' || c > '9') return std::nullopt;
            chunk = chunk * 10 + static_cast<std::uint32_t>(c - '0');
            scale *= 10;
        }
        r.mul_add(scale, chunk);
        i += n;
    }
    return r;
}

std::optional<std::uint64_t> BigUnsigned::to_u64() const {
    if (limbs_.size() > 2) return std::nullopt;
    std::uint64_t v = 0;
    for (std::size_t i = limbs_.size(); i-- > 0;)
        v = (v << 32) | limbs_[i];
    return v;
}

void BigUnsigned::mul_add(std::uint32_t mul, std::uint32_t add) {
    std::uint64_t carry = add;
    for (auto& limb : limbs_) {
        std::uint64_t t = static_cast<std::uint64_t>(limb) * mul + carry;
        limb = static_cast<std::uint32_t>(t);
        carry = t >> 32;
    }
    if (carry != 0) limbs_.push_back(static_cast<std::uint32_t>(carry));
    trim();
}

void BigUnsigned::add(const BigUnsigned& other) {
    if (other.limbs_.size() > limbs_.size()) limbs_.resize(other.limbs_.size(), 0);
    std::uint64_t carry = 0;
    for (std::size_t i = 0; i < limbs_.size(); ++i) {
        std::uint64_t t = static_cast<std::uint64_t>(limbs_[i]) + carry;
        if (i < other.limbs_.size()) t += other.limbs_[i];
        limbs_[i] = static_cast<std::uint32_t>(t);
        carry = t >> 32;
    }
    if (carry != 0) limbs_.push_back(static_cast<std::uint32_t>(carry));
}

void BigUnsigned::sub_small(std::uint32_t v) {
    std::uint64_t borrow = v;
    for (std::size_t i = 0; i < limbs_.size() && borrow != 0; ++i) {
        std::uint64_t cur = limbs_[i];
        if (cur >= borrow) {
            limbs_[i] = static_cast<std::uint32_t>(cur - borrow);
            borrow = 0;
        } else {
            limbs_[i] = static_cast<std::uint32_t>((cur + (std::uint64_t{1} << 32)) - borrow);
            borrow = 1;
        }
    }
    trim();
}

std::uint32_t BigUnsigned::divmod(std::uint32_t div) {
    std::uint64_t rem = 0;
    for (std::size_t i = limbs_.size(); i-- > 0;) {
        std::uint64_t cur = (rem << 32) | limbs_[i];
        limbs_[i] = static_cast<std::uint32_t>(cur / div);
        rem = cur % div;
    }
    trim();
    return static_cast<std::uint32_t>(rem);
}

bool BigUnsigned::less_than(std::uint32_t v) const {
    if (limbs_.empty()) return v != 0;
    return limbs_.size() == 1 && limbs_[0] < v;
}

std::string BigUnsigned::to_decimal() const {
    if (auto small = to_u64()) return std::to_string(*small);
    BigUnsigned t = *this;
    std::vector<std::uint32_t> chunks;  // base 10^9, least significant first
    while (!t.is_zero())
        chunks.push_back(t.divmod(1000000000u));
    std::string out = std::to_string(chunks.back());
    for (std::size_t i = chunks.size() - 1; i-- > 0;) {
        char buf[9];
        std::uint32_t c = chunks[i];
        for (int j = 8; j >= 0; --j) {
            buf[j] = static_cast<char>('0' + c % 10);
            c /= 10;
        }
        out.append(buf, 9);
    }
    return out;
}

std::string BigUnsigned::to_base128() const {
    if (limbs_.empty()) return std::string(1, '\0');
    BigUnsigned t = *this;
    std::string groups;  // least significant first
    while (!t.is_zero())
        groups.push_back(static_cast<char>(t.divmod(128)));
    std::reverse(groups.begin(), groups.end());
    for (std::size_t i = 0; i + 1 < groups.size(); ++i)
        groups[i] = static_cast<char>(groups[i] | 0x80);
    return groups;
}

void BigUnsigned::trim() {
    while (!limbs_.empty() && limbs_.back() == 0)
        limbs_.pop_back();
}

}  // namespace tamvik::snmp
