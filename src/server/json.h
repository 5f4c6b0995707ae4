// JSON for the server protocol. The reader keeps each number's text, so that ids the server
// sends (integers beyond 64 bits included) are echoed back as exactly the same value; the
// writer produces the wire format byte for byte: ", " and ": " separators, pure ASCII with
// lower-case \u escapes, members in insertion order.
//
// A parsed frame lives in one block of memory; every value read from it, and every copy of
// such a value, shares that block, which is freed when the last of them goes. Copying a
// record out of a frame is therefore cheap, and a replaced device list gives its memory
// back. Values built by the writers' callers own their own storage.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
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

// Builder for an object: members in order; a duplicate key read from the wire replaces the
// earlier value (the last one counts, at the first one's place).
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

namespace detail {
// Shared storage behind values: a parsed frame or the container a builder handed over.
struct Owner {
    std::atomic<std::size_t> refs{0};
    virtual ~Owner() = default;
};
struct Slot;  // one member of a parsed object
}  // namespace detail

// The elements of an array value, read in place.
class ArrayView {
  public:
    using value_type = Value;
    using const_iterator = const Value*;
    using iterator = const Value*;

    ArrayView() = default;
    ArrayView(const Value* items, std::size_t n) : items_(items), n_(n) {}

    const Value* begin() const { return items_; }
    const Value* end() const;
    const Value* data() const { return items_; }
    std::size_t size() const { return n_; }
    bool empty() const { return n_ == 0; }
    const Value& operator[](std::size_t i) const;
    const Value& at(std::size_t i) const;
    const Value& front() const;
    const Value& back() const;
    // A list of its own (the elements share their storage with this array's).
    operator Array() const;

  private:
    const Value* items_ = nullptr;
    std::size_t n_ = 0;
};

// One member of an object value, read in place.
struct MemberRef {
    std::string_view first;
    const Value& second;
};

// The members of an object value in order, whichever storage holds them.
class MemberRange {
  public:
    class iterator {
      public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = MemberRef;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = MemberRef;

        iterator() = default;
        iterator(const detail::Slot* s, const Member* m) : slot_(s), member_(m) {}
        MemberRef operator*() const;
        iterator& operator++();
        iterator operator++(int) {
            iterator old = *this;
            ++*this;
            return old;
        }
        bool operator==(const iterator& o) const { return slot_ == o.slot_ && member_ == o.member_; }

      private:
        const detail::Slot* slot_ = nullptr;
        const Member* member_ = nullptr;
    };

    MemberRange() = default;
    MemberRange(const detail::Slot* slots, std::size_t n) : slots_(slots), n_(n) {}
    MemberRange(const Member* members, std::size_t n) : members_(members), n_(n) {}

    iterator begin() const { return slots_ ? iterator(slots_, nullptr) : iterator(nullptr, members_); }
    iterator end() const;
    std::size_t size() const { return n_; }
    bool empty() const { return n_ == 0; }

  private:
    const detail::Slot* slots_ = nullptr;
    const Member* members_ = nullptr;
    std::size_t n_ = 0;
};

// The members of an object value, read in place.
class ObjectView {
  public:
    ObjectView() = default;
    explicit ObjectView(MemberRange m) : members(m) {}

    MemberRange members;

    // The first member with this key; nullptr when absent.
    const Value* find(std::string_view key) const;
    MemberRange::iterator begin() const { return members.begin(); }
    MemberRange::iterator end() const { return members.end(); }
    std::size_t size() const { return members.size(); }
    bool empty() const { return members.empty(); }
    // An object of its own (the values share their storage with this object's).
    operator Object() const;
};

class Value {
  public:
    enum class Kind : std::uint8_t { null, boolean, number, string, array, object };

    Value() noexcept {}
    Value(std::nullptr_t) noexcept {}
    Value(bool b) noexcept : kind_(Kind::boolean), bool_(b) {}
    Value(int i) { set_integer(i); }
    Value(long i) { set_integer(i); }
    Value(long long i) { set_integer(i); }
    Value(unsigned i) { set_integer(i); }
    Value(unsigned long i) { set_integer(i); }
    Value(unsigned long long i) { set_integer(i); }
    Value(Number n) { set_text(Kind::number, n.text); }
    Value(const char* s) { set_text(Kind::string, s); }
    Value(const std::string& s) { set_text(Kind::string, s); }
    Value(std::string_view s) { set_text(Kind::string, s); }
    Value(Array a);
    Value(Object o);

    Value(const Value& o) { copy_from(o); }
    Value(Value&& o) noexcept { move_from(o); }
    Value& operator=(const Value& o);
    Value& operator=(Value&& o) noexcept;
    ~Value() { release(); }

    Kind kind() const { return kind_; }
    bool is_null() const { return kind_ == Kind::null; }
    bool is_bool() const { return kind_ == Kind::boolean; }
    bool is_number() const { return kind_ == Kind::number; }
    bool is_string() const { return kind_ == Kind::string; }
    bool is_array() const { return kind_ == Kind::array; }
    bool is_object() const { return kind_ == Kind::object; }

    // The accessors throw std::bad_variant_access when the value is of another kind.
    bool as_bool() const;
    Number as_number() const;
    std::string as_string() const;
    // The text of a string or the literal of a number, without a copy; valid while this value
    // (or a copy of it) lives.
    std::string_view text() const;
    ArrayView as_array() const;
    ObjectView as_object() const;
    // For editing: the value then holds a container of its own (its elements are still
    // shared with wherever they came from).
    Array& as_array();
    Object& as_object();

    // Member of an object; nullptr when this is not an object or the key is absent.
    const Value* get(std::string_view key) const;

    bool operator==(const Value& o) const;

  private:
    friend class Parser;
    friend MemberRef MemberRange::iterator::operator*() const;

    enum class Rep : std::uint8_t {
        none,         // null, bool
        small,        // text held in small_
        view,         // text or elements inside an owner's memory; no reference held
        shared,       // the same, holding a reference on owner_
        held_array,   // owner_ is an array holder; reference held
        held_object,  // owner_ is an object holder; reference held
    };
    static constexpr std::size_t kSmall = 16;

    void set_text(Kind k, std::string_view s);
    template <class I>
    void set_integer(I i);
    void copy_from(const Value& o);
    void move_from(Value& o) noexcept;
    void release() noexcept;
    const Array* held_array() const;
    const Object* held_object() const;

    Kind kind_ = Kind::null;
    Rep rep_ = Rep::none;
    bool bool_ = false;
    std::uint32_t n_ = 0;
    struct Ref {
        const void* p;
        detail::Owner* owner;
    };
    union {
        Ref ref_{nullptr, nullptr};
        char small_[kSmall];
    };
};

namespace detail {
struct Slot {
    const char* key;
    std::uint32_t key_len;
    Value value;
};
}  // namespace detail

inline bool Object::empty() const {
    return members.empty();
}
inline std::size_t Object::size() const {
    return members.size();
}
inline const Value* ArrayView::end() const {
    return items_ + n_;
}
inline const Value& ArrayView::operator[](std::size_t i) const {
    return items_[i];
}
inline const Value& ArrayView::front() const {
    return items_[0];
}
inline const Value& ArrayView::back() const {
    return items_[n_ - 1];
}
inline MemberRange::iterator& MemberRange::iterator::operator++() {
    if (slot_)
        ++slot_;
    else
        ++member_;
    return *this;
}
inline MemberRange::iterator MemberRange::end() const {
    return slots_ ? iterator(slots_ + n_, nullptr) : iterator(nullptr, members_ + n_);
}
inline MemberRef MemberRange::iterator::operator*() const {
    if (slot_) return MemberRef{std::string_view(slot_->key, slot_->key_len), slot_->value};
    return MemberRef{member_->first, member_->second};
}

// Builds an object from members in the given order (the order they are written in).
Object object(std::initializer_list<Member> members);

struct ParseError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Parses one JSON text (RFC 8259; surrounding white space allowed). Throws ParseError; a
// failed parse keeps no memory.
Value parse(std::string_view text);

// Writes the wire format. Text that is not valid UTF-8 is written with U+FFFD in place of
// each bad sequence, so the output is always valid JSON.
std::string dump(const Value& v);
std::string dump(const Object& o);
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

}  // namespace tamvik::json
