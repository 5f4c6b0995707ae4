#include "server/json.h"

#include "app/text.h"
#include "app/utf8.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <limits>

namespace tamvik::json {

// ---------------------------------------------------------------- Object / Value

const Value* Object::find(std::string_view key) const {
    for (const auto& m : members)
        if (m.first == key) return &m.second;
    return nullptr;
}

Value* Object::find(std::string_view key) {
    for (auto& m : members)
        if (m.first == key) return &m.second;
    return nullptr;
}

void Object::set(std::string key, Value v) {
    if (Value* existing = find(key)) {
        *existing = std::move(v);
        return;
    }
    members.emplace_back(std::move(key), std::move(v));
}

bool Object::operator==(const Object& o) const {
    return members == o.members;
}

const Value* Value::get(std::string_view key) const {
    if (!is_object()) return nullptr;
    return as_object().find(key);
}

Object object(std::initializer_list<Member> members) {
    Object o;
    o.members.assign(members.begin(), members.end());
    return o;
}

// ---------------------------------------------------------------- UTF-8

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at s[i]. On a bad sequence returns false and sets `used` to the
// length of the maximal ill-formed subpart (at least 1), the unit replaced by one U+FFFD.
bool next_utf8(std::string_view s, std::size_t i, char32_t& cp, std::size_t& used) {
    auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        cp = b0;
        used = 1;
        return true;
    }
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        used = 1;
        return false;
    }
    char32_t v = b0 & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
    for (std::size_t k = 1; k < len; ++k) {
        if (i + k >= s.size()) {
            used = k;
            return false;
        }
        auto b = static_cast<unsigned char>(s[i + k]);
        unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (b < l || b > h) {
            used = k;
            return false;
        }
        v = (v << 6) | (b & 0x3F);
    }
    cp = v;
    used = len;
    return true;
}

}  // namespace

std::u32string decode_utf8_lossy(std::string_view bytes) {
    std::u32string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        char32_t cp;
        std::size_t used;
        out += next_utf8(bytes, i, cp, used) ? cp : kReplacement;
        i += used;
    }
    return out;
}

std::string sanitize_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        char32_t cp;
        std::size_t used;
        if (next_utf8(bytes, i, cp, used))
            out.append(bytes.substr(i, used));
        else
            append_utf8(out, kReplacement);
        i += used;
    }
    return out;
}

// ---------------------------------------------------------------- writer

namespace {

constexpr char kHex[] = "0123456789abcdef";

void put_u16_escape(std::string& out, unsigned unit) {
    char buf[6] = {'\\',
                   'u',
                   kHex[(unit >> 12) & 0xF],
                   kHex[(unit >> 8) & 0xF],
                   kHex[(unit >> 4) & 0xF],
                   kHex[unit & 0xF]};
    out.append(buf, 6);
}

void dump_string(std::string& out, std::string_view s) {
    out += '"';
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
            // Copy a run of plain ASCII at once.
            std::size_t j = i + 1;
            while (j < s.size()) {
                auto d = static_cast<unsigned char>(s[j]);
                if (d < 0x20 || d >= 0x7F || d == '"' || d == '\\') break;
                ++j;
            }
            out.append(s.substr(i, j - i));
            i = j;
            continue;
        }
        if (c < 0x80) {
            switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                case '\b':
                    out += "\\b";
                    break;
                case '\f':
                    out += "\\f";
                    break;
                default:
                    put_u16_escape(out, c);
            }
            ++i;
            continue;
        }
        char32_t cp;
        std::size_t used;
        if (!next_utf8(s, i, cp, used)) cp = kReplacement;
        i += used;
        if (cp >= 0x10000) {
            char32_t v = cp - 0x10000;
            put_u16_escape(out, 0xD800 + static_cast<unsigned>(v >> 10));
            put_u16_escape(out, 0xDC00 + static_cast<unsigned>(v & 0x3FF));
        } else {
            put_u16_escape(out, static_cast<unsigned>(cp));
        }
    }
    out += '"';
}

}  // namespace

void dump_to(std::string& out, const Value& v) {
    struct Visitor {
        std::string& out;
        void operator()(std::nullptr_t) const { out += "null"; }
        void operator()(bool b) const { out += b ? "true" : "false"; }
        void operator()(const Number& n) const { out += n.text; }
        void operator()(const std::string& s) const { dump_string(out, s); }
        void operator()(const Array& a) const {
            out += '[';
            for (std::size_t i = 0; i < a.size(); ++i) {
                if (i) out += ", ";
                dump_to(out, a[i]);
            }
            out += ']';
        }
        void operator()(const Object& o) const {
            out += '{';
            for (std::size_t i = 0; i < o.members.size(); ++i) {
                if (i) out += ", ";
                dump_string(out, o.members[i].first);
                out += ": ";
                dump_to(out, o.members[i].second);
            }
            out += '}';
        }
    };
    std::visit(Visitor{out}, v.storage());
}

std::string dump(const Value& v) {
    std::string out;
    dump_to(out, v);
    return out;
}

// ---------------------------------------------------------------- parser

namespace {

// Deep enough for any real message, shallow enough that a hostile frame of nested
// brackets cannot exhaust the stack.
constexpr int kMaxDepth = 512;

class Parser {
  public:
    explicit Parser(std::string_view s) : s_(s) {}

    // After a failure the scratch stacks may hold a half-built container.
    void reset_scratch() {
        members_.clear();
        elements_.clear();
    }

    Value parse_document() {
        skip_ws();
        Value v = parse_value(0);
        skip_ws();
        if (pos_ != s_.size()) fail("Extra data");
        return v;
    }

  private:
    std::string_view s_;
    std::size_t pos_ = 0;
    // Kept per thread between parses: their capacity is the expensive part.
    inline static thread_local std::vector<Member> members_;
    inline static thread_local std::vector<Value> elements_;

    [[noreturn]] void fail(const char* what) const {
        throw ParseError(std::string(what) + ": char " + std::to_string(pos_));
    }

    void skip_ws() {
        while (pos_ < s_.size()) {
            char c = s_[pos_];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
            ++pos_;
        }
    }

    bool consume_literal(std::string_view lit) {
        if (s_.substr(pos_, lit.size()) == lit) {
            pos_ += lit.size();
            return true;
        }
        return false;
    }

    Value parse_value(int depth) {
        if (depth > kMaxDepth) fail("Nesting too deep");
        if (pos_ >= s_.size()) fail("Expecting value");
        char c = s_[pos_];
        switch (c) {
            case '{':
                return parse_object(depth);
            case '[':
                return parse_array(depth);
            case '"':
                return Value(parse_string());
            case 't':
                if (consume_literal("true")) return Value(true);
                break;
            case 'f':
                if (consume_literal("false")) return Value(false);
                break;
            case 'n':
                if (consume_literal("null")) return Value(nullptr);
                break;
            default:
                if (c == '-' || (c >= '0' && c <= '9')) return parse_number();
        }
        fail("Expecting value");
    }

    // Members and elements are collected on shared scratch stacks and moved into a vector of
    // exactly the right size once the container ends: far fewer reallocations and moves.
    Value parse_object(int depth) {
        ++pos_;  // '{'
        skip_ws();
        if (pos_ < s_.size() && s_[pos_] == '}') {
            ++pos_;
            return Value(Object{});
        }
        const std::size_t base = members_.size();
        for (;;) {
            skip_ws();
            if (pos_ >= s_.size() || s_[pos_] != '"')
                fail("Expecting property name enclosed in double quotes");
            std::string key = parse_string();
            skip_ws();
            if (pos_ >= s_.size() || s_[pos_] != ':') fail("Expecting ':' delimiter");
            ++pos_;
            skip_ws();
            Value v = parse_value(depth + 1);
            bool replaced = false;
            for (std::size_t i = base; i < members_.size(); ++i) {
                if (members_[i].first == key) {
                    members_[i].second = std::move(v);  // the last one counts
                    replaced = true;
                    break;
                }
            }
            if (!replaced) members_.emplace_back(std::move(key), std::move(v));
            skip_ws();
            if (pos_ >= s_.size()) fail("Expecting ',' delimiter");
            if (s_[pos_] == ',') {
                ++pos_;
                continue;
            }
            if (s_[pos_] == '}') {
                ++pos_;
                Object o;
                o.members.reserve(members_.size() - base);
                std::move(members_.begin() + base, members_.end(), std::back_inserter(o.members));
                members_.resize(base);
                return Value(std::move(o));
            }
            fail("Expecting ',' delimiter");
        }
    }

    Value parse_array(int depth) {
        ++pos_;  // '['
        skip_ws();
        if (pos_ < s_.size() && s_[pos_] == ']') {
            ++pos_;
            return Value(Array{});
        }
        const std::size_t base = elements_.size();
        for (;;) {
            skip_ws();
            elements_.push_back(parse_value(depth + 1));
            skip_ws();
            if (pos_ >= s_.size()) fail("Expecting ',' delimiter");
            if (s_[pos_] == ',') {
                ++pos_;
                continue;
            }
            if (s_[pos_] == ']') {
                ++pos_;
                Array a;
                a.reserve(elements_.size() - base);
                std::move(elements_.begin() + base, elements_.end(), std::back_inserter(a));
                elements_.resize(base);
                return Value(std::move(a));
            }
            fail("Expecting ',' delimiter");
        }
    }

    unsigned hex4() {
        if (pos_ + 4 > s_.size()) fail("Invalid \\uXXXX escape");
        unsigned v = 0;
        for (int k = 0; k < 4; ++k) {
            char c = s_[pos_++];
            v <<= 4;
            if (c >= '0' && c <= '9')
                v |= c - '0';
            else if (c >= 'a' && c <= 'f')
                v |= c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                v |= c - 'A' + 10;
            else
                fail("Invalid \\uXXXX escape");
        }
        return v;
    }

    std::string parse_string() {
        ++pos_;  // opening quote
        std::string out;
        for (;;) {
            std::size_t start = pos_;
            while (pos_ < s_.size()) {
                auto c = static_cast<unsigned char>(s_[pos_]);
                if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
                ++pos_;
            }
            out.append(s_.substr(start, pos_ - start));
            if (pos_ >= s_.size()) fail("Unterminated string starting at");
            auto c = static_cast<unsigned char>(s_[pos_]);
            if (c == '"') {
                ++pos_;
                return out;
            }
            if (c < 0x20) fail("Invalid control character at");
            if (c >= 0x80) {
                char32_t cp;
                std::size_t used;
                if (!next_utf8(s_, pos_, cp, used)) fail("Invalid UTF-8 in string");
                out.append(s_.substr(pos_, used));
                pos_ += used;
                continue;
            }
            // Backslash escape.
            ++pos_;
            if (pos_ >= s_.size()) fail("Unterminated string starting at");
            char e = s_[pos_++];
            switch (e) {
                case '"':
                    out += '"';
                    break;
                case '\\':
                    out += '\\';
                    break;
                case '/':
                    out += '/';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u': {
                    unsigned u = hex4();
                    char32_t cp = u;
                    if (u >= 0xD800 && u <= 0xDBFF && pos_ + 6 <= s_.size() && s_[pos_] == '\\' &&
                        s_[pos_ + 1] == 'u') {
                        std::size_t save = pos_;
                        pos_ += 2;
                        unsigned low = hex4();
                        if (low >= 0xDC00 && low <= 0xDFFF)
                            cp = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
                        else
                            pos_ = save;  // not a pair: the next escape stands on its own
                    }
                    // A lone surrogate cannot be held in UTF-8 text.
                    if (cp >= 0xD800 && cp <= 0xDFFF) cp = kReplacement;
                    append_utf8(out, cp);
                    break;
                }
                default:
                    fail("Invalid \\escape");
            }
        }
    }

    Value parse_number() {
        std::size_t start = pos_;
        if (s_[pos_] == '-') ++pos_;
        if (pos_ >= s_.size()) fail("Expecting value");
        if (s_[pos_] == '0') {
            ++pos_;
        } else if (s_[pos_] >= '1' && s_[pos_] <= '9') {
            while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9')
                ++pos_;
        } else {
            fail("Expecting value");
        }
        if (pos_ < s_.size() && s_[pos_] == '.') {
            std::size_t dot = pos_++;
            while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9')
                ++pos_;
            if (pos_ == dot + 1) fail("Expecting digits after the decimal point");
        }
        if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
            ++pos_;
            if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
            std::size_t digits = pos_;
            while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9')
                ++pos_;
            if (pos_ == digits) fail("Expecting exponent digits");
        }
        return Value(Number{std::string(s_.substr(start, pos_ - start))});
    }
};

bool is_integer_literal(std::string_view t) {
    return t.find_first_of(".eE") == std::string_view::npos;
}

// Base-10 integer text with optional sign; no other characters. Fails beyond 64 bits.
std::optional<std::int64_t> parse_decimal(std::string_view t) {
    bool neg = false;
    std::size_t i = 0;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
    if (i >= t.size()) return std::nullopt;
    std::uint64_t mag = 0;
    const std::uint64_t limit = neg ? std::uint64_t(1) << 63 : (std::uint64_t(1) << 63) - 1;
    for (; i < t.size(); ++i) {
        char c = t[i];
        if (c < '0' || c > '9') return std::nullopt;
        unsigned d = c - '0';
        if (mag > (limit - d) / 10) return std::nullopt;
        mag = mag * 10 + d;
    }
    if (neg)
        return mag == (std::uint64_t(1) << 63) ? std::numeric_limits<std::int64_t>::min()
                                               : -static_cast<std::int64_t>(mag);
    return static_cast<std::int64_t>(mag);
}

std::string_view trim_view(std::string_view t) {
    while (!t.empty() && is_ascii_space(t.front()))
        t.remove_prefix(1);
    while (!t.empty() && is_ascii_space(t.back()))
        t.remove_suffix(1);
    return t;
}

std::optional<std::int64_t> number_whole(const Number& n) {
    if (is_integer_literal(n.text)) return parse_decimal(n.text);
    errno = 0;
    double d = std::strtod(n.text.c_str(), nullptr);
    if (!std::isfinite(d)) return std::nullopt;
    d = std::trunc(d);
    // 2^63 is exactly representable; every double below it converts without overflow.
    if (d >= 9223372036854775808.0 || d < -9223372036854775808.0) return std::nullopt;
    return static_cast<std::int64_t>(d);
}

}  // namespace

Value parse(std::string_view text) {
    return Parser(text).parse_document();
}

// ---------------------------------------------------------------- reading helpers

bool is_empty(const Value* v) {
    if (!v) return true;
    struct Visitor {
        bool operator()(std::nullptr_t) const { return true; }
        bool operator()(bool b) const { return !b; }
        bool operator()(const Number& n) const { return std::strtod(n.text.c_str(), nullptr) == 0.0; }
        bool operator()(const std::string& s) const { return s.empty(); }
        bool operator()(const Array& a) const { return a.empty(); }
        bool operator()(const Object& o) const { return o.empty(); }
    };
    return std::visit(Visitor{}, v->storage());
}

std::optional<std::int64_t> integer_text(std::string_view text) {
    return parse_decimal(trim_view(text));
}

std::optional<std::int64_t> whole_number(const Value* v) {
    if (!v) return std::nullopt;
    if (v->is_bool()) return v->as_bool() ? 1 : 0;
    if (v->is_number()) return number_whole(v->as_number());
    if (v->is_string()) return integer_text(v->as_string());
    return std::nullopt;
}

std::optional<std::int64_t> whole_number_or(const Value* v, std::int64_t fallback) {
    if (is_empty(v)) return fallback;
    return whole_number(v);
}

std::optional<int> port_or(const Value* v, int fallback) {
    auto n = whole_number_or(v, fallback);
    if (!n || *n < 1 || *n > 65535) return std::nullopt;
    return static_cast<int>(*n);
}

std::string display_text(const Value* v) {
    if (!v || v->is_null()) return "None";
    if (v->is_string()) return v->as_string();
    if (v->is_bool()) return v->as_bool() ? "True" : "False";
    if (v->is_number()) return v->as_number().text;
    return dump(*v);
}

}  // namespace tamvik::json
