#include "server/json.h"

#include "app/text.h"
#include "app/utf8.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <variant>

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tamvik::json {

// ---------------------------------------------------------------- storage

namespace detail {
namespace {

struct TextHolder final : Owner {
    explicit TextHolder(std::string_view s) : text(s) {}
    std::string text;
};
struct ArrayHolder final : Owner {
    Array items;
};
struct ObjectHolder final : Owner {
    Object object;
};

// A frame whose memory reached this much hands the allocator's free pages back to the system
// when it goes: such a frame is rare, and its pages would otherwise stay with the process.
constexpr std::size_t kGiveBackBytes = 4u << 20;

// Chunks stay below the allocator's mapping threshold, so that the memory of one frame is
// reused by the next instead of being mapped and faulted in afresh.
constexpr std::size_t kChunkBytes = (64u << 10) - 64;

// Chunks of freed frames kept for the next frame, up to a bound: a device list arrives again
// and again, and handing its memory to the allocator and back costs more than parsing it.
class ChunkCache {
  public:
    static constexpr std::size_t kMaxChunks = (1u << 20) / (64u << 10);

    void* take() {
        std::lock_guard lock(mutex_);
        if (free_.empty()) return nullptr;
        void* c = free_.back();
        free_.pop_back();
        return c;
    }
    // False when the cache is full: the caller frees the chunk.
    bool keep(void* c) {
        std::lock_guard lock(mutex_);
        if (free_.size() >= kMaxChunks) return false;
        free_.push_back(c);
        return true;
    }

  private:
    std::mutex mutex_;
    std::vector<void*> free_;
};

ChunkCache& chunk_cache() {
    static ChunkCache* cache = new ChunkCache;  // never destroyed: frames may outlive statics
    return *cache;
}

// The memory of one parsed frame: a list of chunks filled front to back; a container too
// large for a chunk gets a block of its own.
struct Frame final : Owner {
    Frame() = default;
    Frame(const Frame&) = delete;
    Frame& operator=(const Frame&) = delete;
    ~Frame() override {
        while (chunks) {
            Chunk* next = chunks->next;
            if (chunks->size != kChunkBytes || !chunk_cache().keep(chunks)) std::free(chunks);
            chunks = next;
        }
#if defined(__GLIBC__)
        if (total >= kGiveBackBytes) malloc_trim(0);
#endif
    }

    void* allocate(std::size_t n) {
        n = (n + 7) & ~std::size_t(7);
        if (static_cast<std::size_t>(end - cur) >= n) {
            char* p = cur;
            cur += n;
            return p;
        }
        if (n > kChunkBytes / 4) return new_chunk(n);
        // The rest of the current chunk is left unused.
        cur = static_cast<char*>(new_chunk(kChunkBytes));
        end = cur + kChunkBytes;
        char* p = cur;
        cur += n;
        return p;
    }

  private:
    struct Chunk {
        Chunk* next;
        std::size_t size;
    };
    void* new_chunk(std::size_t n) {
        void* m = n == kChunkBytes ? chunk_cache().take() : nullptr;
        if (!m) m = std::malloc(sizeof(Chunk) + n);
        if (!m) throw std::bad_alloc();
        auto* c = static_cast<Chunk*>(m);
        c->size = n;
        c->next = chunks;
        chunks = c;
        total += sizeof(Chunk) + n;
        return c + 1;
    }
    Chunk* chunks = nullptr;
    char* cur = nullptr;
    char* end = nullptr;
    std::size_t total = 0;
};

void add_ref(Owner* o) {
    o->refs.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace
}  // namespace detail

using detail::Slot;

Value::Value(Array a) : kind_(Kind::array), rep_(Rep::held_array) {
    auto* h = new detail::ArrayHolder;
    h->items = std::move(a);
    h->refs.store(1, std::memory_order_relaxed);
    ref_.p = nullptr;
    ref_.owner = h;
}

Value::Value(Object o) : kind_(Kind::object), rep_(Rep::held_object) {
    auto* h = new detail::ObjectHolder;
    h->object = std::move(o);
    h->refs.store(1, std::memory_order_relaxed);
    ref_.p = nullptr;
    ref_.owner = h;
}

void Value::set_text(Kind k, std::string_view s) {
    if (s.size() > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("JSON text too long");
    kind_ = k;
    n_ = static_cast<std::uint32_t>(s.size());
    if (s.size() <= kSmall) {
        rep_ = Rep::small;
        if (!s.empty()) std::memcpy(small_, s.data(), s.size());
        return;
    }
    auto* h = new detail::TextHolder(s);
    h->refs.store(1, std::memory_order_relaxed);
    rep_ = Rep::shared;
    ref_.p = h->text.data();
    ref_.owner = h;
}

template <class I>
void Value::set_integer(I i) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, i);
    set_text(Kind::number, std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}
template void Value::set_integer<int>(int);
template void Value::set_integer<long>(long);
template void Value::set_integer<long long>(long long);
template void Value::set_integer<unsigned>(unsigned);
template void Value::set_integer<unsigned long>(unsigned long);
template void Value::set_integer<unsigned long long>(unsigned long long);

void Value::copy_from(const Value& o) {
    kind_ = o.kind_;
    bool_ = o.bool_;
    n_ = o.n_;
    switch (o.rep_) {
        case Rep::none:
        case Rep::small:
            rep_ = o.rep_;
            std::memcpy(small_, o.small_, kSmall);
            return;
        case Rep::view:
        case Rep::shared:
            // A short text copied out of a frame takes its bytes along, so that a kept id
            // does not hold a whole frame's memory.
            if ((kind_ == Kind::string || kind_ == Kind::number) && n_ <= kSmall) {
                rep_ = Rep::small;
                if (n_) std::memcpy(small_, o.ref_.p, n_);
                return;
            }
            rep_ = Rep::shared;
            ref_ = o.ref_;
            detail::add_ref(ref_.owner);
            return;
        case Rep::held_array:
        case Rep::held_object:
            rep_ = o.rep_;
            ref_ = o.ref_;
            detail::add_ref(ref_.owner);
            return;
    }
}

void Value::move_from(Value& o) noexcept {
    if (o.rep_ == Rep::view) {
        // Values inside a frame hold no reference of their own: a "move" must take one.
        kind_ = o.kind_;
        bool_ = o.bool_;
        n_ = o.n_;
        rep_ = Rep::shared;
        ref_ = o.ref_;
        detail::add_ref(ref_.owner);
        return;
    }
    kind_ = o.kind_;
    rep_ = o.rep_;
    bool_ = o.bool_;
    n_ = o.n_;
    std::memcpy(small_, o.small_, kSmall);
    o.kind_ = Kind::null;
    o.rep_ = Rep::none;
    o.n_ = 0;
}

void Value::release() noexcept {
    if (rep_ == Rep::shared || rep_ == Rep::held_array || rep_ == Rep::held_object) {
        if (ref_.owner->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete ref_.owner;
    }
    kind_ = Kind::null;
    rep_ = Rep::none;
    n_ = 0;
}

Value& Value::operator=(const Value& o) {
    if (this != &o) {
        Value tmp(o);
        release();
        move_from(tmp);
    }
    return *this;
}

Value& Value::operator=(Value&& o) noexcept {
    if (this != &o) {
        // `o` may live inside what this value holds.
        Value tmp(std::move(o));
        release();
        move_from(tmp);
    }
    return *this;
}

const Array* Value::held_array() const {
    return &static_cast<const detail::ArrayHolder*>(ref_.owner)->items;
}

const Object* Value::held_object() const {
    return &static_cast<const detail::ObjectHolder*>(ref_.owner)->object;
}

bool Value::as_bool() const {
    if (kind_ != Kind::boolean) throw std::bad_variant_access();
    return bool_;
}

std::string_view Value::text() const {
    if (kind_ != Kind::string && kind_ != Kind::number) throw std::bad_variant_access();
    if (rep_ == Rep::small) return std::string_view(small_, n_);
    return std::string_view(static_cast<const char*>(ref_.p), n_);
}

Number Value::as_number() const {
    if (kind_ != Kind::number) throw std::bad_variant_access();
    return Number{std::string(text())};
}

std::string Value::as_string() const {
    if (kind_ != Kind::string) throw std::bad_variant_access();
    return std::string(text());
}

ArrayView Value::as_array() const {
    if (kind_ != Kind::array) throw std::bad_variant_access();
    if (rep_ == Rep::held_array) {
        const Array* a = held_array();
        return ArrayView(a->data(), a->size());
    }
    return ArrayView(static_cast<const Value*>(ref_.p), n_);
}

ObjectView Value::as_object() const {
    if (kind_ != Kind::object) throw std::bad_variant_access();
    if (rep_ == Rep::held_object) {
        const Object* o = held_object();
        return ObjectView(MemberRange(o->members.data(), o->members.size()));
    }
    return ObjectView(MemberRange(static_cast<const Slot*>(ref_.p), n_));
}

Array& Value::as_array() {
    if (kind_ != Kind::array) throw std::bad_variant_access();
    if (rep_ == Rep::held_array && ref_.owner->refs.load(std::memory_order_acquire) == 1)
        return static_cast<detail::ArrayHolder*>(ref_.owner)->items;
    auto h = std::make_unique<detail::ArrayHolder>();
    ArrayView view = std::as_const(*this).as_array();
    h->items.assign(view.begin(), view.end());
    h->refs.store(1, std::memory_order_relaxed);
    release();
    kind_ = Kind::array;
    rep_ = Rep::held_array;
    ref_.p = nullptr;
    ref_.owner = h.release();
    return static_cast<detail::ArrayHolder*>(ref_.owner)->items;
}

Object& Value::as_object() {
    if (kind_ != Kind::object) throw std::bad_variant_access();
    if (rep_ == Rep::held_object && ref_.owner->refs.load(std::memory_order_acquire) == 1)
        return static_cast<detail::ObjectHolder*>(ref_.owner)->object;
    auto h = std::make_unique<detail::ObjectHolder>();
    h->object = std::as_const(*this).as_object();
    h->refs.store(1, std::memory_order_relaxed);
    release();
    kind_ = Kind::object;
    rep_ = Rep::held_object;
    ref_.p = nullptr;
    ref_.owner = h.release();
    return static_cast<detail::ObjectHolder*>(ref_.owner)->object;
}

const Value* Value::get(std::string_view key) const {
    if (kind_ != Kind::object) return nullptr;
    if (rep_ == Rep::held_object) return held_object()->find(key);
    auto* slots = static_cast<const Slot*>(ref_.p);
    for (std::uint32_t i = 0; i < n_; ++i)
        if (slots[i].key_len == key.size() && std::memcmp(slots[i].key, key.data(), key.size()) == 0)
            return &slots[i].value;
    return nullptr;
}

bool Value::operator==(const Value& o) const {
    if (kind_ != o.kind_) return false;
    switch (kind_) {
        case Kind::null:
            return true;
        case Kind::boolean:
            return bool_ == o.bool_;
        case Kind::number:
        case Kind::string:
            return text() == o.text();
        case Kind::array: {
            ArrayView a = as_array(), b = o.as_array();
            if (a.size() != b.size()) return false;
            for (std::size_t i = 0; i < a.size(); ++i)
                if (!(a[i] == b[i])) return false;
            return true;
        }
        case Kind::object: {
            MemberRange a = as_object().members, b = o.as_object().members;
            if (a.size() != b.size()) return false;
            for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
                MemberRef x = *i, y = *j;
                if (x.first != y.first || !(x.second == y.second)) return false;
            }
            return true;
        }
    }
    return false;
}

const Value& ArrayView::at(std::size_t i) const {
    if (i >= n_) throw std::out_of_range("JSON array index out of range");
    return items_[i];
}

ArrayView::operator Array() const {
    return Array(begin(), end());
}

const Value* ObjectView::find(std::string_view key) const {
    for (MemberRef m : members)
        if (m.first == key) return &m.second;
    return nullptr;
}

ObjectView::operator Object() const {
    Object o;
    o.members.reserve(members.size());
    for (MemberRef m : members)
        o.members.emplace_back(std::string(m.first), m.second);
    return o;
}

// ---------------------------------------------------------------- Object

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

Object object(std::initializer_list<Member> members) {
    Object o;
    o.members.assign(members.begin(), members.end());
    return o;
}

namespace {

constexpr char32_t kReplacement = 0xFFFD;

}  // namespace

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
        if (!utf8_next(s, i, cp, used)) cp = kReplacement;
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

namespace {

void dump_members(std::string& out, MemberRange members);

void dump_value(std::string& out, const Value& v) {
    switch (v.kind()) {
        case Value::Kind::null:
            out += "null";
            return;
        case Value::Kind::boolean:
            out += v.as_bool() ? "true" : "false";
            return;
        case Value::Kind::number:
            out += v.text();
            return;
        case Value::Kind::string:
            dump_string(out, v.text());
            return;
        case Value::Kind::array: {
            ArrayView a = v.as_array();
            out += '[';
            for (std::size_t i = 0; i < a.size(); ++i) {
                if (i) out += ", ";
                dump_value(out, a[i]);
            }
            out += ']';
            return;
        }
        case Value::Kind::object:
            dump_members(out, v.as_object().members);
            return;
    }
}

void dump_members(std::string& out, MemberRange members) {
    out += '{';
    bool first = true;
    for (MemberRef m : members) {
        if (!first) out += ", ";
        first = false;
        dump_string(out, m.first);
        out += ": ";
        dump_value(out, m.second);
    }
    out += '}';
}

}  // namespace

void dump_to(std::string& out, const Value& v) {
    dump_value(out, v);
}

std::string dump(const Value& v) {
    std::string out;
    dump_value(out, v);
    return out;
}

std::string dump(const Object& o) {
    std::string out;
    dump_members(out, MemberRange(o.members.data(), o.members.size()));
    return out;
}

// ---------------------------------------------------------------- parser

namespace {

// Deep enough for any real message, shallow enough that a hostile frame of nested
// brackets cannot exhaust the stack.
constexpr int kMaxDepth = 512;

// Objects up to this size look for a duplicate key by comparing with each earlier key;
// larger ones use a hash table, so that a frame of many keys costs linear time.
constexpr std::uint32_t kLinearKeys = 16;

constexpr bool is_ws(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

#define TAMVIK_INLINE inline __attribute__((always_inline))

// Bytes that a string copies as they are: printable ASCII other than the quote and the
// backslash.
struct PlainTable {
    bool plain[256] = {};
    constexpr PlainTable() {
        for (int c = 0x20; c < 0x80; ++c)
            plain[c] = c != '"' && c != '\\';
    }
};
constexpr PlainTable kPlain;

// The first byte at or after p that ends a run of plain string bytes (or end).
TAMVIK_INLINE const char* skip_plain(const char* p, const char* end) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i slash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    while (end - p >= 16) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // A signed compare below 0x20 catches control bytes and every byte from 0x80 on.
        __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, slash)),
                                   _mm_cmplt_epi8(x, space));
        if (int mask = _mm_movemask_epi8(hit)) return p + std::countr_zero(static_cast<unsigned>(mask));
        p += 16;
    }
#endif
    while (p < end && kPlain.plain[static_cast<unsigned char>(*p)])
        ++p;
    return p;
}

TAMVIK_INLINE const char* skip_ws(const char* p, const char* end) {
    while (p < end && is_ws(*p))
        ++p;
    return p;
}

std::uint64_t load8(const char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
std::uint32_t load4(const char* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// memcmp(a, b, n) == 0 for n >= 1, without a library call for the short texts of keys.
TAMVIK_INLINE bool same_bytes(const char* a, const char* b, std::size_t n) {
    if (n >= 8) {
        for (std::size_t i = 0; i + 8 < n; i += 8)
            if (load8(a + i) != load8(b + i)) return false;
        return load8(a + n - 8) == load8(b + n - 8);
    }
    if (n >= 4) return load4(a) == load4(b) && load4(a + n - 4) == load4(b + n - 4);
    for (std::size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return false;
    return true;
}

// Set bits of x, without the library call that the baseline instruction set otherwise costs.
TAMVIK_INLINE std::uint32_t bit_count(std::uint64_t x) {
#if defined(__POPCNT__)
    return static_cast<std::uint32_t>(std::popcount(x));
#else
    x = x - ((x >> 1) & 0x5555555555555555u);
    x = (x & 0x3333333333333333u) + ((x >> 2) & 0x3333333333333333u);
    x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Fu;
    return static_cast<std::uint32_t>((x * 0x0101010101010101u) >> 56);
#endif
}

#if defined(__SSE2__)
struct BlockBits {
    std::uint64_t quote = 0, backslash = 0, bracket = 0, comma = 0;
};

// Per byte of the 64 at p, one bit: quotes, backslashes, brackets and braces, commas.
TAMVIK_INLINE BlockBits classify_block(const char* p) {
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i slash = _mm_set1_epi8('\\');
    const __m128i comma = _mm_set1_epi8(',');
    // '[' ']' '{' '}' are 0x5B 0x5D 0x7B 0x7D: with 0x26 set they all read 0x7F, as do only
    // 'Y', 'y', '_' and DEL, which the counting pass passes over.
    const __m128i bracket_bits = _mm_set1_epi8(0x26);
    const __m128i bracket = _mm_set1_epi8(0x7F);
    BlockBits b;
    for (int k = 0; k < 4; ++k) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
        auto bits = [&](__m128i hit) {
            return std::uint64_t(static_cast<std::uint16_t>(_mm_movemask_epi8(hit))) << (16 * k);
        };
        b.quote |= bits(_mm_cmpeq_epi8(x, quote));
        b.backslash |= bits(_mm_cmpeq_epi8(x, slash));
        b.comma |= bits(_mm_cmpeq_epi8(x, comma));
        b.bracket |= bits(_mm_cmpeq_epi8(_mm_or_si128(x, bracket_bits), bracket));
    }
    return b;
}

// Bit i set when an odd number of the bits 0..i are: with quote bits, the bytes from an
// opening quote up to (not including) its closing one.
constexpr std::uint64_t prefix_xor(std::uint64_t x) {
    x ^= x << 1;
    x ^= x << 2;
    x ^= x << 4;
    x ^= x << 8;
    x ^= x << 16;
    x ^= x << 32;
    return x;
}
#endif

}  // namespace

// Each container's values are placed in the frame once it closes, each in its final place
// and the frame holding nothing else: a list of records costs its values and its texts,
// and nothing is kept between frames.
class Parser {
  public:
    explicit Parser(std::string_view s) : s_(s), begin_(s.data()), end_(s.data() + s.size()) {}

    Value run() {
        if (s_.size() >= std::numeric_limits<std::uint32_t>::max())
            throw ParseError("Frame too large: char 0");
        try {
            return parse_text();
        } catch (const ScratchFull&) {
        }
        // A container too large to gather: count first, then fill each in place. What the
        // first try kept pointed into its frame, which is gone.
        counted_ = true;
        for (Kept& k : kept_)
            k = Kept();
        for (Key& k : keys_)
            k = Key();
        items_.release();
        members_.release();
        count_containers();
        return parse_text();
    }

  private:
    // Thrown when the values of the open containers outgrow their scratch.
    struct ScratchFull {};

    // Raw room for the values of the containers still open, moved as bytes when it grows
    // and when a container closes: values inside a frame hold no references, so nothing
    // is constructed or destroyed on the way.
    template <class T>
    class Scratch {
      public:
        // Beyond this, a frame is parsed in two passes instead, which needs no scratch.
        static constexpr std::size_t kMaxBytes = 1u << 20;

        Scratch() = default;
        Scratch(const Scratch&) = delete;
        Scratch& operator=(const Scratch&) = delete;
        ~Scratch() { std::free(data_); }

        std::size_t size() const { return size_; }
        T* at(std::size_t i) { return data_ + i; }
        // Room for one more, not yet constructed.
        T* push() {
            if (size_ == capacity_) grow();
            return data_ + size_++;
        }
        void shrink(std::size_t n) { size_ = n; }
        void release() {
            std::free(data_);
            data_ = nullptr;
            size_ = capacity_ = 0;
        }

      private:
        void grow() {
            const std::size_t capacity = capacity_ ? 2 * capacity_ : 256;
            if (capacity * sizeof(T) > kMaxBytes) throw ScratchFull{};
            void* m = std::realloc(static_cast<void*>(data_), capacity * sizeof(T));
            if (!m) throw std::bad_alloc();
            data_ = static_cast<T*>(m);
            capacity_ = capacity;
        }
        T* data_ = nullptr;
        std::size_t size_ = 0;
        std::size_t capacity_ = 0;
    };

    // A container's values from scratch to the frame; most containers are small, and one
    // value at a time beats a library call for them.
    template <class T>
    static void move_bytes(T* to, const T* from, std::size_t n) {
        if (n > 16) {
            std::memcpy(static_cast<void*>(to), static_cast<const void*>(from), n * sizeof(T));
            return;
        }
        for (std::size_t i = 0; i < n; ++i)
            std::memcpy(static_cast<void*>(to + i), static_cast<const void*>(from + i), sizeof(T));
    }

    Value parse_text() {
        auto frame = std::make_unique<detail::Frame>();
        frame_ = frame.get();
        Value root;
        const char* p = parse_value(root, skip_ws(begin_, end_), 0);
        p = skip_ws(p, end_);
        if (p != end_) fail("Extra data", p);
        if (root.rep_ == Value::Rep::view) {
            root.rep_ = Value::Rep::shared;
            frame->refs.store(1, std::memory_order_relaxed);
            frame.release();
        }
        return root;
    }

    std::string_view s_;
    const char* const begin_;
    const char* const end_;

    // One pass gathers each container's values in scratch and places them in the frame
    // when it closes; a frame whose open containers outgrow the scratch is read again in
    // two passes, the first counting the elements and members of every container so the
    // second can place each value where it stays.
    bool counted_ = false;
    Scratch<Value> items_;
    Scratch<Slot> members_;
    std::vector<std::uint32_t> counts_;  // per container, in the order they open
    std::size_t next_container_ = 0;
    detail::Frame* frame_ = nullptr;
    std::string unescaped_;  // a string with escapes, decoded; reused for the next one
    struct Kept {
        const char* p = nullptr;
        std::size_t n = 0;
        std::uint64_t hash = 0;
    };
    static constexpr std::size_t kKeptSlots = 256;
    Kept kept_[kKeptSlots];  // recent texts by a hash of their length and end bytes
    // The key last read at each place (nesting depth, member index): records of a list
    // carry the same keys in the same order, so most keys are found here at once.
    // A key's two bits among the keys of one object, one in each word: most keys are new,
    // and are then known to be so without comparing them with every earlier one.
    struct Mark {
        std::uint64_t low = 0, high = 0;
        bool in(const Mark& seen) const { return ((seen.low & low) != 0) & ((seen.high & high) != 0); }
        void add_to(Mark& seen) const {
            seen.low |= low;
            seen.high |= high;
        }
        static Mark of(const char* key, std::size_t n) {
            const std::size_t h = std::hash<std::string_view>{}(std::string_view(key, n));
            return Mark{std::uint64_t(1) << (h & 63u), std::uint64_t(1) << ((h >> 6) & 63u)};
        }
    };
    struct Key {
        const char* p = nullptr;  // in the frame
        std::uint32_t n = 0;
        bool plain = false;  // written as it reads: no escapes, nothing but printable ASCII
        Mark mark;
    };
    static constexpr std::size_t kGuessedKeys = 16;  // the first members of each object
    static constexpr std::size_t kKeySlots = 8 * kGuessedKeys;
    Key keys_[kKeySlots];

    [[noreturn]] void fail(const char* what, const char* at) const {
        fail_at(what, static_cast<std::size_t>(at - begin_));
    }
    [[noreturn]] __attribute__((noinline, cold)) static void fail_at(const char* what, std::size_t pos) {
        throw ParseError(std::string(what) + ": char " + std::to_string(pos));
    }

    // First pass. Only the structure matters here; the second pass finds every error, and
    // never trusts these counts beyond the bounds of what they reserved.
    void count_containers() {
        std::vector<std::uint32_t> open;  // index into counts_ of each open container
        const char* const begin = begin_;
        const char* const end = end_;
        // A container's count starts at 1 unless it is empty; each comma directly inside it
        // adds one.
        auto bracket = [&](const char* p) __attribute__((always_inline)) {
            switch (*p) {
                case '[':
                case '{': {
                    if (open.size() > static_cast<std::size_t>(kMaxDepth))
                        fail_at("Nesting too deep", static_cast<std::size_t>(p - begin));
                    const char* q = skip_ws(p + 1, end);
                    bool empty = q < end && (*q == ']' || *q == '}');
                    open.push_back(static_cast<std::uint32_t>(counts_.size()));
                    counts_.push_back(empty ? 0 : 1);
                    break;
                }
                case ']':
                case '}':
                    if (!open.empty()) open.pop_back();
                    break;
                default:
                    break;
            }
        };
        auto commas = [&](std::uint32_t n) __attribute__((always_inline)) {
            if (!open.empty()) counts_[open.back()] += n;
        };
        bool in_string = false;
        bool escaped = false;  // the next byte is escaped by a backslash
        const char* p = begin;
#if defined(__SSE2__)
        // 64 bytes at a time: bit masks of the quotes, backslashes and structural bytes, from
        // which the bytes inside strings follow without a branch per byte. The commas between
        // two brackets all belong to one container, so they are counted at once.
        while (end - p >= 64) {
            const BlockBits bits = classify_block(p);
            std::uint64_t escapes = 0;  // bytes escaped by a backslash
            std::uint64_t backslash = bits.backslash;
            if (escaped) {
                escapes = 1;
                backslash &= ~std::uint64_t(1);
            }
            escaped = false;
            // Each backslash escapes the byte after it, which is then no escape itself.
            while (backslash) {
                const int i = std::countr_zero(backslash);
                if (i == 63) {
                    escaped = true;
                    break;
                }
                escapes |= std::uint64_t(1) << (i + 1);
                backslash &= ~(std::uint64_t(3) << i);
            }
            std::uint64_t inside = prefix_xor(bits.quote & ~escapes) ^ (in_string ? ~std::uint64_t(0) : 0);
            in_string = (inside >> 63) != 0;
            std::uint64_t comma = bits.comma & ~inside;
            for (std::uint64_t m = bits.bracket & ~inside; m; m &= m - 1) {
                const int i = std::countr_zero(m);
                const std::uint64_t before = (std::uint64_t(1) << i) - 1;
                if (comma & before) {
                    commas(bit_count(comma & before));
                    comma &= ~before;
                }
                bracket(p + i);
            }
            if (comma) commas(bit_count(comma));
            p += 64;
        }
#endif
        for (; p < end; ++p) {
            char c = *p;
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = in_string;
            } else if (c == '"') {
                in_string = !in_string;
            } else if (!in_string) {
                if (c == ',')
                    commas(1);
                else
                    bracket(p);
            }
        }
    }

    // A short text is kept inside the value, a longer one in the frame. `readable` bytes
    // from t's start may be read.
    TAMVIK_INLINE void set_text(Value& out, Value::Kind k, const char* t, std::size_t n,
                                std::size_t readable) {
        out.kind_ = k;
        out.n_ = static_cast<std::uint32_t>(n);
        if (n <= Value::kSmall) {
            out.rep_ = Value::Rep::small;
            // Whole words when the bytes past the text may be read: the value's size says
            // where its text ends.
            if (readable >= Value::kSmall)
                std::memcpy(out.small_, t, Value::kSmall);
            else
                std::memcpy(out.small_, t, n);
            return;
        }
        out.rep_ = Value::Rep::view;
        out.ref_.p = keep_text(t, n);
        out.ref_.owner = frame_;
    }

    // The text, in the frame. Keys and many values repeat from record to record (every device
    // has its "ipAddress" and most the same community), so a text met a moment ago is shared
    // rather than stored again: less to copy, and a smaller list to hold.
    const char* keep_text(const char* t, std::size_t n) {
        if (n == 0) return static_cast<const char*>(frame_->allocate(0));
        // Texts that differ mostly differ in their first or last eight bytes (numbered
        // names, addresses); the whole hash is compared before any byte.
        std::uint64_t head, tail;
        if (n >= 8) {
            head = load8(t);
            tail = load8(t + n - 8);
        } else if (n >= 4) {
            head = load4(t);
            tail = load4(t + n - 4);
        } else {
            head = static_cast<unsigned char>(t[0]) | static_cast<unsigned char>(t[n / 2]) << 8;
            tail = static_cast<unsigned char>(t[n - 1]);
        }
        const std::uint64_t hash = (head * 0x9E3779B97F4A7C15u) ^ ((tail + n) * 0xC2B2AE3D27D4EB4Fu);
        Kept& k = kept_[(hash >> 56) % kKeptSlots];
        if (k.hash == hash && k.n == n && same_bytes(k.p, t, n)) return k.p;
        char* p = static_cast<char*>(frame_->allocate(n));
        std::memcpy(p, t, n);
        k = {p, n, hash};
        return p;
    }

    void set_view(Value& out, Value::Kind k, const void* p, std::size_t n) {
        out.kind_ = k;
        out.rep_ = Value::Rep::view;
        out.n_ = static_cast<std::uint32_t>(n);
        out.ref_.p = p;
        out.ref_.owner = frame_;
    }

    std::uint32_t take_count(const char* at) {
        if (next_container_ >= counts_.size()) fail("Expecting value", at);
        return counts_[next_container_++];
    }

    TAMVIK_INLINE bool literal(const char* p, const char* lit, std::size_t n) const {
        return static_cast<std::size_t>(end_ - p) >= n && std::memcmp(p, lit, n) == 0;
    }

    // The value whose first byte is at p; returns the position just after it.
    TAMVIK_INLINE const char* parse_value(Value& out, const char* p, int depth) {
        if (depth > kMaxDepth) fail("Nesting too deep", p);
        if (p >= end_) fail("Expecting value", p);
        switch (*p) {
            case '{':
                return parse_object(out, p, depth);
            case '[':
                return parse_array(out, p, depth);
            case '"': {
                const char* t;
                std::size_t n;
                const char* after = parse_string(p, t, n);
                set_text(out, Value::Kind::string, t, n,
                         t == unescaped_.data() ? 0 : static_cast<std::size_t>(end_ - t));
                return after;
            }
            case 't':
                if (literal(p, "true", 4)) {
                    out.kind_ = Value::Kind::boolean;
                    out.bool_ = true;
                    return p + 4;
                }
                break;
            case 'f':
                if (literal(p, "false", 5)) {
                    out.kind_ = Value::Kind::boolean;
                    out.bool_ = false;
                    return p + 5;
                }
                break;
            case 'n':
                if (literal(p, "null", 4)) return p + 4;
                break;
            case '-':
            case '0':
            case '1':
            case '2':
            case '3':
            case '4':
            case '5':
            case '6':
            case '7':
            case '8':
            case '9':
                return parse_number(out, p);
            default:
                break;
        }
        fail("Expecting value", p);
    }

    __attribute__((noinline)) const char* parse_array(Value& out, const char* p, int depth) {
        const char* const end = end_;
        const bool counted = counted_;
        const std::uint32_t count = counted ? take_count(p) : std::numeric_limits<std::uint32_t>::max();
        Value* items =
            counted ? static_cast<Value*>(frame_->allocate(std::size_t(count) * sizeof(Value))) : nullptr;
        const std::size_t base = items_.size();
        std::uint32_t n = 0;
        p = skip_ws(p + 1, end);
        if (p < end && *p == ']') {
            set_view(out, Value::Kind::array, counted ? items : frame_->allocate(0), 0);
            return p + 1;
        }
        for (;;) {
            // A count of 0 means a closing brace here, where a value must be.
            if (n == count) fail(n == 0 ? "Expecting value" : "Expecting ',' delimiter", p);
            if (counted) {
                p = parse_value(*new (items + n) Value(), p, depth + 1);
            } else if (p < end && (*p == '{' || *p == '[')) {
                // A nested container may move the scratch: it is read first.
                Value v;
                p = parse_value(v, p, depth + 1);
                std::memcpy(static_cast<void*>(items_.push()), &v, sizeof v);
                v.rep_ = Value::Rep::none;
            } else {
                p = parse_value(*new (items_.push()) Value(), p, depth + 1);
            }
            ++n;
            p = skip_ws(p, end);
            if (p < end && *p == ',') {
                p = skip_ws(p + 1, end);
                continue;
            }
            if (p < end && *p == ']') break;
            fail("Expecting ',' delimiter", p);
        }
        if (!counted) {
            items = static_cast<Value*>(frame_->allocate(std::size_t(n) * sizeof(Value)));
            move_bytes(items, items_.at(base), n);
            items_.shrink(base);
        }
        set_view(out, Value::Kind::array, items, n);
        return p + 1;
    }

    static bool same_key(const Slot& s, const char* key, std::uint32_t len) {
        // An empty key may have no place of its own in the frame (a null pointer).
        return s.key_len == len && (len == 0 || std::memcmp(s.key, key, len) == 0);
    }

    // Open addressing for the keys of a large object: each entry is a member's index plus
    // one, 0 when free; kept at most half full.
    struct KeyTable {
        std::vector<std::uint32_t> entries;
        std::size_t mask = 0;

        static std::size_t hash(const char* key, std::uint32_t len) {
            return std::hash<std::string_view>{}(std::string_view(key, len));
        }
        // The index of the member with this key, or the place for a new one (as ~place).
        std::size_t find(const Slot* slots, const char* key, std::uint32_t len) const {
            std::size_t h = hash(key, len) & mask;
            for (; entries[h]; h = (h + 1) & mask)
                if (same_key(slots[entries[h] - 1], key, len)) return entries[h] - 1;
            return ~h;
        }
        // Makes room for n members, the first `n` of which are `slots`.
        void rebuild(const Slot* slots, std::uint32_t n, std::size_t room) {
            std::size_t size = 64;
            while (size < 2 * room)
                size *= 2;
            entries.assign(size, 0);
            mask = size - 1;
            for (std::uint32_t i = 0; i < n; ++i) {
                std::size_t h = hash(slots[i].key, slots[i].key_len) & mask;
                while (entries[h])
                    h = (h + 1) & mask;
                entries[h] = i + 1;
            }
        }
    };

    __attribute__((noinline)) const char* parse_object(Value& out, const char* p, int depth) {
        const char* const end = end_;
        const bool counted = counted_;
        const std::uint32_t count = counted ? take_count(p) : std::numeric_limits<std::uint32_t>::max();
        Slot* const placed =
            counted ? static_cast<Slot*>(frame_->allocate(std::size_t(count) * sizeof(Slot))) : nullptr;
        const std::size_t base = members_.size();
        // Where the members read so far are; the scratch may move while a value is read.
        auto members = [&]() __attribute__((always_inline)) {
            return counted ? placed : members_.at(base);
        };
        std::uint32_t n = 0;
        p = skip_ws(p + 1, end);
        if (p < end && *p == '}') {
            set_view(out, Value::Kind::object, counted ? placed : frame_->allocate(0), 0);
            return p + 1;
        }
        KeyTable table;
        Mark seen;
        for (;;) {
            if (p >= end || *p != '"') fail("Expecting property name enclosed in double quotes", p);
            // Records of a list carry the same keys in the same order: the key last read at
            // this place is likely this one, and is then known without reading it twice.
            Key* guess = n < kGuessedKeys
                             ? &keys_[(static_cast<std::size_t>(depth) * kGuessedKeys + n) % kKeySlots]
                             : nullptr;
            const char* key;
            std::uint32_t len;
            Mark mark;
            if (guess && guess->plain && static_cast<std::size_t>(end - p) > std::size_t(guess->n) + 1 &&
                p[guess->n + 1] == '"' && same_bytes(guess->p, p + 1, guess->n)) {
                key = guess->p;
                len = guess->n;
                mark = guess->mark;
                p += guess->n + 2;
            } else {
                std::size_t size;
                p = parse_string(p, key, size);
                len = static_cast<std::uint32_t>(size);
                if (n <= kLinearKeys) mark = Mark::of(key, len);
                if (guess) {
                    const bool plain = key != unescaped_.data();
                    key = keep_text(key, len);
                    *guess = Key{key, len, plain, mark};
                }
            }
            p = skip_ws(p, end);
            if (p >= end || *p != ':') fail("Expecting ':' delimiter", p);
            p = skip_ws(p + 1, end);
            Slot* slots = members();
            std::uint32_t index = n;  // the member this value goes to
            if (n <= kLinearKeys) {
                if (mark.in(seen))
                    for (std::uint32_t i = 0; i < n; ++i)
                        if (same_key(slots[i], key, len)) {
                            index = i;
                            break;
                        }
                mark.add_to(seen);
            } else {
                if (table.entries.size() < 2 * (std::size_t(n) + 1))
                    table.rebuild(slots, n, counted ? count : 2 * std::size_t(n));
                const std::size_t found = table.find(slots, key, len);
                if (static_cast<std::ptrdiff_t>(found) >= 0)
                    index = static_cast<std::uint32_t>(found);
                else if (n < count)
                    table.entries[~found] = n + 1;
            }
            // The last one counts, at the place of the first.
            if (index == n) {
                if (n == count) fail("Expecting ',' delimiter", p);
                if (!guess) key = keep_text(key, len);
                Slot* s = counted ? placed + n : members_.push();
                new (s) Slot{key, len, Value()};
                ++n;
            }
            if (counted) {
                p = parse_value(*new (&placed[index].value) Value(), p, depth + 1);
            } else if (p < end && (*p == '{' || *p == '[')) {
                // A nested container may move the scratch: it is read first.
                Value v;
                p = parse_value(v, p, depth + 1);
                std::memcpy(static_cast<void*>(&members_.at(base)[index].value), &v, sizeof v);
                v.rep_ = Value::Rep::none;
            } else {
                p = parse_value(*new (&members_.at(base)[index].value) Value(), p, depth + 1);
            }
            p = skip_ws(p, end);
            if (p < end && *p == ',') {
                p = skip_ws(p + 1, end);
                continue;
            }
            if (p < end && *p == '}') break;
            fail("Expecting ',' delimiter", p);
        }
        Slot* slots = placed;
        if (!counted) {
            slots = static_cast<Slot*>(frame_->allocate(std::size_t(n) * sizeof(Slot)));
            move_bytes(slots, members_.at(base), n);
            members_.shrink(base);
        }
        set_view(out, Value::Kind::object, slots, n);
        return p + 1;
    }

    unsigned hex4(const char*& p) {
        if (end_ - p < 4) fail("Invalid \\uXXXX escape", p);
        unsigned v = 0;
        for (int k = 0; k < 4; ++k) {
            char c = *p++;
            v <<= 4;
            if (c >= '0' && c <= '9')
                v |= c - '0';
            else if (c >= 'a' && c <= 'f')
                v |= c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                v |= c - 'A' + 10;
            else
                fail("Invalid \\uXXXX escape", p);
        }
        return v;
    }

    // The string whose opening quote is at p: its text (valid until the next string is read)
    // in t and n; returns the position after its closing quote.
    TAMVIK_INLINE const char* parse_string(const char* p, const char*& t, std::size_t& n) {
        const char* const start = p + 1;
        const char* r = skip_plain(start, end_);
        if (r < end_ && *r == '"') {
            t = start;
            n = static_cast<std::size_t>(r - start);
            return r + 1;
        }
        r = parse_escaped(start, r);
        t = unescaped_.data();
        n = unescaped_.size();
        return r;
    }

    // The rest of a string from its first byte that is not plain ASCII; the text goes to
    // unescaped_.
    __attribute__((noinline)) const char* parse_escaped(const char* start, const char* p) {
        const char* const end = end_;
        unescaped_.assign(start, static_cast<std::size_t>(p - start));
        for (;;) {
            const char* r = p;
            while (r < end && kPlain.plain[static_cast<unsigned char>(*r)])
                ++r;
            unescaped_.append(p, static_cast<std::size_t>(r - p));
            p = r;
            if (p >= end) fail("Unterminated string starting at", p);
            auto c = static_cast<unsigned char>(*p);
            if (c == '"') return p + 1;
            if (c < 0x20) fail("Invalid control character at", p);
            if (c >= 0x80) {
                char32_t cp;
                std::size_t used;
                if (!utf8_next(s_, static_cast<std::size_t>(p - begin_), cp, used))
                    fail("Invalid UTF-8 in string", p);
                unescaped_.append(p, used);
                p += used;
                continue;
            }
            // Backslash escape.
            ++p;
            if (p >= end) fail("Unterminated string starting at", p);
            char e = *p++;
            switch (e) {
                case '"':
                case '\\':
                case '/':
                    unescaped_ += e;
                    break;
                case 'b':
                    unescaped_ += '\b';
                    break;
                case 'f':
                    unescaped_ += '\f';
                    break;
                case 'n':
                    unescaped_ += '\n';
                    break;
                case 'r':
                    unescaped_ += '\r';
                    break;
                case 't':
                    unescaped_ += '\t';
                    break;
                case 'u': {
                    unsigned u = hex4(p);
                    char32_t cp = u;
                    if (u >= 0xD800 && u <= 0xDBFF && end - p >= 6 && p[0] == '\\' && p[1] == 'u') {
                        const char* save = p;
                        p += 2;
                        unsigned low = hex4(p);
                        if (low >= 0xDC00 && low <= 0xDFFF)
                            cp = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
                        else
                            p = save;  // not a pair: the next escape stands on its own
                    }
                    // A lone surrogate cannot be held in UTF-8 text.
                    if (cp >= 0xD800 && cp <= 0xDFFF) cp = kReplacement;
                    append_utf8(unescaped_, cp);
                    break;
                }
                default:
                    fail("Invalid \\escape", p);
            }
        }
    }

    TAMVIK_INLINE const char* parse_number(Value& out, const char* p) {
        const char* const start = p;
        const char* const end = end_;
        auto digit = [&](const char* q) __attribute__((always_inline)) {
            return q < end && *q >= '0' && *q <= '9';
        };
        if (*p == '-') ++p;
        if (p >= end) fail("Expecting value", p);
        if (*p == '0') {
            ++p;
        } else if (digit(p)) {
            p = skip_digits(p + 1);
        } else {
            fail("Expecting value", p);
        }
        if (p < end && (*p == '.' || *p == 'e' || *p == 'E')) p = parse_fraction(p);
        set_text(out, Value::Kind::number, start, static_cast<std::size_t>(p - start),
                 static_cast<std::size_t>(end - start));
        return p;
    }

    // The first byte at or after p that is not a digit (or end).
    TAMVIK_INLINE const char* skip_digits(const char* p) const {
        const char* const end = end_;
        while (end - p >= 8) {
            // Bytes that are no digit get a bit of their high half set; a carry from such a
            // byte may mark the next ones too, but never one before it.
            const std::uint64_t x = load8(p) ^ 0x3030303030303030u;
            const std::uint64_t other = (x | (x + 0x0606060606060606u)) & 0xF0F0F0F0F0F0F0F0u;
            if (other) return p + std::countr_zero(other) / 8;
            p += 8;
        }
        while (p < end && *p >= '0' && *p <= '9')
            ++p;
        return p;
    }

    // The fraction and exponent of a number, from its first byte after the whole part.
    __attribute__((noinline)) const char* parse_fraction(const char* p) {
        const char* const end = end_;
        auto digit = [&](const char* q) { return q < end && *q >= '0' && *q <= '9'; };
        if (p < end && *p == '.') {
            const char* dot = p++;
            while (digit(p))
                ++p;
            if (p == dot + 1) fail("Expecting digits after the decimal point", p);
        }
        if (p < end && (*p == 'e' || *p == 'E')) {
            ++p;
            if (p < end && (*p == '+' || *p == '-')) ++p;
            const char* digits = p;
            while (digit(p))
                ++p;
            if (p == digits) fail("Expecting exponent digits", p);
        }
        return p;
    }
};

#undef TAMVIK_INLINE

namespace {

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

double number_double(std::string_view text) {
    std::string t(text);
    return std::strtod(t.c_str(), nullptr);
}

std::optional<std::int64_t> number_whole(std::string_view text) {
    if (is_integer_literal(text)) return parse_decimal(text);
    double d = number_double(text);
    if (!std::isfinite(d)) return std::nullopt;
    d = std::trunc(d);
    // 2^63 is exactly representable; every double below it converts without overflow.
    if (d >= 9223372036854775808.0 || d < -9223372036854775808.0) return std::nullopt;
    return static_cast<std::int64_t>(d);
}

}  // namespace

Value parse(std::string_view text) {
    return Parser(text).run();
}

// ---------------------------------------------------------------- reading helpers

bool is_empty(const Value* v) {
    if (!v) return true;
    switch (v->kind()) {
        case Value::Kind::null:
            return true;
        case Value::Kind::boolean:
            return !v->as_bool();
        case Value::Kind::number:
            return number_double(v->text()) == 0.0;
        case Value::Kind::string:
            return v->text().empty();
        case Value::Kind::array:
            return v->as_array().empty();
        case Value::Kind::object:
            return v->as_object().empty();
    }
    return false;
}

std::optional<std::int64_t> integer_text(std::string_view text) {
    return parse_decimal(trim_view(text));
}

std::optional<std::int64_t> whole_number(const Value* v) {
    if (!v) return std::nullopt;
    if (v->is_bool()) return v->as_bool() ? 1 : 0;
    if (v->is_number()) return number_whole(v->text());
    if (v->is_string()) return integer_text(v->text());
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
    if (v->is_string() || v->is_number()) return std::string(v->text());
    if (v->is_bool()) return v->as_bool() ? "True" : "False";
    return dump(*v);
}

}  // namespace tamvik::json
