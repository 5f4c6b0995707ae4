// JSON for the server protocol. The reader keeps each number's text, so that ids the server
// sends (integers beyond 64 bits included) are echoed back as exactly the same value; the
// writer produces the wire format byte for byte: ", " and ": " separators, pure ASCII with
// lower-case \u escapes, members in insertion order.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tamvik::json {

class Value;
using Array = std::vector<Value>;
using Member = std::pair<std::string, Value>;

// A number as the server wrote it; `text` is the literal JSON token.
struct Number {
    std::string text;
    bool operator==(const Number&) const = default;
};

// An object keeps its members in order; a duplicate key read from the wire replaces the
// earlier value (the last one counts).
struct Object {
    std::vector<Member> members;

    const Value* find(std::string_view key) const;
    Value* find(std::string_view key);
    // Appends, or replaces the value of an existing key in place.
    void set(std::string key, Value v);
    bool empty() const;
    std::size_t size() const;
    bool operator==(const Object&) const;
};

class Value {
  public:
    using Storage = std::variant<std::nullptr_t, bool, Number, std::string, Array, Object>;

    Value() : v_(nullptr) {}
    Value(std::nullptr_t) : v_(nullptr) {}
    Value(bool b) : v_(b) {}
    Value(int i) : v_(Number{std::to_string(i)}) {}
    Value(long i) : v_(Number{std::to_string(i)}) {}
    Value(long long i) : v_(Number{std::to_string(i)}) {}
    Value(unsigned i) : v_(Number{std::to_string(i)}) {}
    Value(unsigned long i) : v_(Number{std::to_string(i)}) {}
    Value(unsigned long long i) : v_(Number{std::to_string(i)}) {}
    Value(Number n) : v_(std::move(n)) {}
    Value(const char* s) : v_(std::string(s)) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(std::string_view s) : v_(std::string(s)) {}
    Value(Array a) : v_(std::move(a)) {}
    Value(Object o) : v_(std::move(o)) {}

    bool is_null() const { return std::holds_alternative<std::nullptr_t>(v_); }
    bool is_bool() const { return std::holds_alternative<bool>(v_); }
    bool is_number() const { return std::holds_alternative<Number>(v_); }
    bool is_string() const { return std::holds_alternative<std::string>(v_); }
    bool is_array() const { return std::holds_alternative<Array>(v_); }
    bool is_object() const { return std::holds_alternative<Object>(v_); }

    bool as_bool() const { return std::get<bool>(v_); }
    const Number& as_number() const { return std::get<Number>(v_); }
    const std::string& as_string() const { return std::get<std::string>(v_); }
    const Array& as_array() const { return std::get<Array>(v_); }
    Array& as_array() { return std::get<Array>(v_); }
    const Object& as_object() const { return std::get<Object>(v_); }
    Object& as_object() { return std::get<Object>(v_); }

    // Member of an object; nullptr when this is not an object or the key is absent.
    const Value* get(std::string_view key) const;

    const Storage& storage() const { return v_; }
    bool operator==(const Value& o) const { return v_ == o.v_; }

  private:
    Storage v_;
};

inline bool Object::empty() const {
    return members.empty();
}
inline std::size_t Object::size() const {
    return members.size();
}

// Builds an object from members in the given order (the order they are written in).
Object object(std::initializer_list<Member> members);

struct ParseError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Parses one JSON text (RFC 8259; surrounding white space allowed). Throws ParseError.
Value parse(std::string_view text);

// Writes the wire format. Text that is not valid UTF-8 is written with U+FFFD in place of
// each bad sequence, so the output is always valid JSON.
std::string dump(const Value& v);
void dump_to(std::string& out, const Value& v);

// The empty value: absent (nullptr), null, false, 0, "", [] and {} are empty.
bool is_empty(const Value* v);

// The whole-number reading: a number's whole part (cut toward zero), a text holding a
// base-10 integer (surrounding white space and a sign allowed), true 1, false 0. Anything
// else, and anything outside the 64-bit range, fails (empty optional).
std::optional<std::int64_t> whole_number(const Value* v);

// A text holding a base-10 integer, with surrounding white space and a sign allowed; empty
// when it holds anything else or lies outside the 64-bit range.
std::optional<std::int64_t> integer_text(std::string_view text);

// Member read with a default: the default when the member is empty, else its whole-number
// reading (empty optional when that fails).
std::optional<std::int64_t> whole_number_or(const Value* v, std::int64_t fallback);

// A port number sent by the server: the whole-number reading with `fallback` for an empty
// value; a value outside 1-65535 counts as a failed conversion.
std::optional<int> port_or(const Value* v, int fallback);

// The text form of a value as the server's reason texts are shown: a text as itself, null
// as "None", booleans as "True"/"False", numbers as written, others as compact JSON.
std::string display_text(const Value* v);

// Decodes UTF-8 into code points with U+FFFD for every maximal ill-formed subsequence.
std::u32string decode_utf8_lossy(std::string_view bytes);
// Re-encodes text as valid UTF-8, replacing each bad sequence with U+FFFD.
std::string sanitize_utf8(std::string_view bytes);

}  // namespace tamvik::json
