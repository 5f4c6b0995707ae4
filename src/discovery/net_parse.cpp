#include "discovery/net_parse.h"
#include "app/utf8.h"
#include "platform/net.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <stdexcept>

namespace tamvik::discovery {

namespace {

constexpr std::size_t npos = std::u32string_view::npos;

bool is_digit(char32_t c) {
    return c >= U'0' && c <= U'9';
}

bool is_hex(char32_t c) {
    return is_digit(c) || (c >= U'a' && c <= U'f') || (c >= U'A' && c <= U'F');
}

// White space as the patterns and trimming of these outputs understand it: ASCII blanks and
// controls, the information separators, and Unicode's spaces and line separators.
bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// A word character: letters and numbers of any script and "_", so that a state word printed
// in another language still counts as one word.
bool is_word(char32_t c) {
    if (c < 0x80) return is_digit(c) || (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || c == U'_';
    return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

bool is_line_break(char32_t c) {
    return c == U'\n' || c == U'\r' || c == 0x0B || c == 0x0C || c == 0x1C || c == 0x1D || c == 0x1E ||
           c == 0x85 || c == 0x2028 || c == 0x2029;
}

char32_t ascii_lower(char32_t c) {
    return c >= U'A' && c <= U'Z' ? c - U'A' + U'a' : c;
}

std::string to_utf8(std::u32string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char32_t c : s)
        append_utf8(out, c);
    return out;
}

std::string ascii_upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

std::u32string_view trim(std::u32string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && is_space(s[b]))
        ++b;
    while (e > b && is_space(s[e - 1]))
        --e;
    return s.substr(b, e - b);
}

std::vector<std::u32string_view> split_lines(std::u32string_view s) {
    std::vector<std::u32string_view> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (!is_line_break(s[i])) continue;
        lines.push_back(s.substr(start, i - start));
        if (s[i] == U'\r' && i + 1 < s.size() && s[i + 1] == U'\n') ++i;
        start = i + 1;
    }
    if (start < s.size()) lines.push_back(s.substr(start));
    return lines;
}

// Matchers for the pieces of the output patterns. Each takes the position where the piece
// must begin and gives the position after it, or npos. The pieces are chosen so that a
// greedy run never needs to give back characters: what follows a run can never continue it.
template <class Pred>
std::size_t run_of(std::u32string_view s, std::size_t i, Pred pred) {
    std::size_t j = i;
    while (j < s.size() && pred(s[j]))
        ++j;
    return j == i ? npos : j;
}

std::size_t digits(std::u32string_view s, std::size_t i) {
    return run_of(s, i, is_digit);
}
std::size_t spaces(std::u32string_view s, std::size_t i) {
    return i == npos ? npos : run_of(s, i, is_space);
}
std::size_t word(std::u32string_view s, std::size_t i) {
    return i == npos ? npos : run_of(s, i, is_word);
}
std::size_t non_spaces(std::u32string_view s, std::size_t i) {
    return i == npos ? npos : run_of(s, i, [](char32_t c) { return !is_space(c); });
}

std::size_t literal(std::u32string_view s, std::size_t i, std::u32string_view lit) {
    if (i == npos || s.substr(i, lit.size()) != lit) return npos;
    return i + lit.size();
}

// \d+\.\d+\.\d+\.\d+
std::size_t dotted_quad(std::u32string_view s, std::size_t i) {
    std::size_t j = digits(s, i);
    for (int k = 0; k < 3; ++k) {
        if (j == npos || j >= s.size() || s[j] != U'.') return npos;
        j = digits(s, j + 1);
    }
    return j;
}

// Exactly `n` characters accepted by pred.
template <class Pred>
std::size_t exactly(std::u32string_view s, std::size_t i, std::size_t n, Pred pred) {
    if (i == npos || s.size() - std::min(i, s.size()) < n) return npos;
    for (std::size_t k = 0; k < n; ++k)
        if (!pred(s[i + k], k)) return npos;
    return i + n;
}

struct Span {
    std::size_t begin, end;
    std::string text(std::u32string_view s) const { return to_utf8(s.substr(begin, end - begin)); }
};

// Every non-overlapping match, leftmost first, as a pattern search over the whole text does.
// `try_at` gives the match's end and its groups, or npos. A start right after a digit is not
// tried again: the attempt one character earlier took the same digits and the same tail.
template <class TryAt>
void for_each_match(std::u32string_view s, TryAt try_at) {
    std::size_t from = 0;
    for (std::size_t i = 0; i < s.size();) {
        if (i > from && is_digit(s[i - 1]) && is_digit(s[i])) {
            ++i;
            continue;
        }
        std::size_t end = try_at(i);
        if (end == npos) {
            ++i;
            continue;
        }
        from = i = std::max(end, i + 1);
    }
}

}  // namespace

std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
    std::uint32_t value = 0;
    std::size_t i = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (i >= text.size() || text[i] != '.') return std::nullopt;
            ++i;
        }
        std::size_t start = i;
        unsigned octet = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3)
            octet = octet * 10 + static_cast<unsigned>(text[i++] - '0');
        std::size_t len = i - start;
        if (len == 0 || octet > 255 || (len > 1 && text[start] == '0')) return std::nullopt;
        value = (value << 8) | octet;
    }
    if (i != text.size()) return std::nullopt;
    return value;
}

std::string format_ipv4(std::uint32_t a) {
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) + "." +
           std::to_string((a >> 8) & 0xFF) + "." + std::to_string(a & 0xFF);
}

std::uint32_t Ipv4Network::mask() const {
    return prefix == 0 ? 0 : 0xFFFFFFFFu << (32 - prefix);
}
std::uint32_t Ipv4Network::broadcast() const {
    return address | ~mask();
}
std::uint64_t Ipv4Network::size() const {
    return std::uint64_t{1} << (32 - prefix);
}
bool Ipv4Network::contains(std::uint32_t a) const {
    return (a & mask()) == address;
}
std::string Ipv4Network::text() const {
    return format_ipv4(address) + "/" + std::to_string(prefix);
}

std::optional<Ipv4Network> network_of(std::uint32_t address, int prefix) {
    if (prefix < 0 || prefix > 32) return std::nullopt;
    Ipv4Network n;
    n.prefix = prefix;
    n.address = address & n.mask();
    return n;
}

namespace {
// A prefix length: ASCII digits only (leading zeros allowed), at most `max`.
std::optional<int> parse_prefix(std::string_view text, int max) {
    if (text.empty()) return std::nullopt;
    int v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = std::min(v * 10 + (c - '0'), 1000);
    }
    if (v > max) return std::nullopt;
    return v;
}

// A dotted netmask: ones, then zeros.
std::optional<int> prefix_of_netmask(std::string_view text) {
    auto m = parse_ipv4(text);
    if (!m) return std::nullopt;
    std::uint32_t inverted = ~*m;
    if ((inverted & (inverted + 1)) != 0) return std::nullopt;
    int prefix = 0;
    for (std::uint32_t bit = 0x80000000u; bit && (*m & bit); bit >>= 1)
        ++prefix;
    return prefix;
}
}  // namespace

std::optional<Ipv4Network> parse_ipv4_network(std::string_view text) {
    std::size_t slash = text.find('/');
    auto addr = parse_ipv4(text.substr(0, slash));
    if (!addr) return std::nullopt;
    if (slash == std::string_view::npos) return network_of(*addr, 32);
    std::string_view rest = text.substr(slash + 1);
    if (rest.find('/') != std::string_view::npos) return std::nullopt;
    auto prefix = parse_prefix(rest, 32);
    if (!prefix) prefix = prefix_of_netmask(rest);
    if (!prefix) return std::nullopt;
    return network_of(*addr, *prefix);
}

bool is_ipv6_network(std::string_view text) {
    std::size_t slash = text.find('/');
    std::string addr(text.substr(0, slash));
    if (std::size_t pct = addr.find('%'); pct != std::string::npos && pct + 1 < addr.size()) addr.resize(pct);
    in6_addr out{};
    if (addr.empty() || ::inet_pton(AF_INET6, addr.c_str(), &out) != 1) return false;
    if (slash == std::string_view::npos) return true;
    return parse_prefix(text.substr(slash + 1), 128).has_value();
}

bool is_loopback_link_local_or_multicast(const Ipv4Network& net) {
    static const Ipv4Network blocks[] = {{0x7F000000u, 8}, {0xA9FE0000u, 16}, {0xE0000000u, 4}};
    for (const auto& b : blocks)
        if (b.contains(net.address) && b.contains(net.broadcast())) return true;
    return false;
}

std::u32string decode_command_output(std::string_view raw) {
    return utf8_decode_dropping(raw);
}

std::vector<Candidate> parse_ipconfig(std::u32string_view output) {
    std::vector<Candidate> found;
    std::optional<std::string> pending;
    for (std::u32string_view line : split_lines(output)) {
        std::u32string key(trim(line));
        std::transform(key.begin(), key.end(), key.begin(), ascii_lower);
        std::size_t colon = line.find(U':');
        if (colon == npos) continue;
        std::u32string_view value = trim(line.substr(colon + 1));
        if (key.starts_with(U"ipv4 address")) {
            constexpr std::u32string_view marker = U"(Preferred)";
            if (value.ends_with(marker)) value = trim(value.substr(0, value.size() - marker.size()));
            pending = to_utf8(value);
        } else if (key.starts_with(U"subnet mask") && pending) {
            auto addr = parse_ipv4(*pending);
            auto net = addr ? parse_ipv4_network(*pending + "/" + to_utf8(value)) : std::nullopt;
            if (net) found.push_back({*pending, *addr, *net});
            pending.reset();
        }
    }
    return found;
}

void parse_ip_addr(std::u32string_view output, std::vector<Candidate>& out) {
    for (std::u32string_view line : split_lines(output)) {
        std::optional<Span> addr, prefix;
        for_each_match(line, [&](std::size_t i) {
            if (addr) return npos;  // only the first match of a line counts
            std::size_t a = spaces(line, literal(line, i, U"inet"));
            std::size_t a_end = a == npos ? npos : dotted_quad(line, a);
            std::size_t p = literal(line, a_end, U"/");
            std::size_t p_end = p == npos ? npos : digits(line, p);
            if (p_end == npos) return npos;
            addr = Span{a, a_end};
            prefix = Span{p, p_end};
            return p_end;
        });
        if (!addr) continue;
        std::string a = addr->text(line), p = prefix->text(line);
        auto value = parse_ipv4(a);
        auto len = parse_prefix(p, 32);
        auto net = value && len ? network_of(*value, *len) : std::nullopt;
        if (!net)
            throw std::runtime_error("'" + a + "/" + p + "' does not appear to be an IPv4 or IPv6 network");
        out.push_back({a, *value, *net});
    }
}

std::vector<std::string> build_local_network_list(const std::vector<Candidate>& candidates,
                                                  const std::optional<std::string>& primary) {
    std::vector<std::string> list;
    for (const auto& c : candidates) {
        if (is_loopback_link_local_or_multicast(c.network)) continue;
        Ipv4Network net = c.network;
        // A scan of a listed network must stay bounded: a wide network stands for the /24
        // around this PC.
        if (net.prefix < 22) net = *network_of(c.address_value, 24);
        std::string text = net.text();
        if (std::find(list.begin(), list.end(), text) != list.end()) continue;
        if (primary && c.address == *primary)
            list.insert(list.begin(), std::move(text));
        else
            list.push_back(std::move(text));
    }
    return list;
}

void NeighbourTable::set(const std::string& address, const std::string& mac) {
    for (auto& e : entries_)
        if (e.first == address) {
            e.second = mac;
            return;
        }
    entries_.emplace_back(address, mac);
}

const std::string* NeighbourTable::find(std::string_view address) const {
    for (const auto& e : entries_)
        if (e.first == address) return &e.second;
    return nullptr;
}

void NeighbourTable::drop_broadcast_and_multicast() {
    std::erase_if(entries_, [](const Entry& e) {
        return e.second.starts_with("FF:FF") || e.second.starts_with("01:00:5E");
    });
}

NeighbourTable parse_windows_arp(std::u32string_view s) {
    NeighbourTable table;
    for_each_match(s, [&](std::size_t i) {
        std::size_t a_end = dotted_quad(s, i);
        std::size_t m = spaces(s, a_end);
        // [0-9a-fA-F]{2}(?:-[0-9a-fA-F]{2}){5}
        std::size_t m_end =
            exactly(s, m, 17, [](char32_t c, std::size_t k) { return k % 3 == 2 ? c == U'-' : is_hex(c); });
        std::size_t w = spaces(s, m_end);
        std::size_t w_end = word(s, w);
        if (w_end == npos) return npos;
        std::string type = ascii_upper(Span{w, w_end}.text(s));
        if (type != "INVALID") {
            std::string mac = ascii_upper(Span{m, m_end}.text(s));
            std::replace(mac.begin(), mac.end(), '-', ':');
            table.set(Span{i, a_end}.text(s), mac);
        }
        return w_end;
    });
    table.drop_broadcast_and_multicast();
    return table;
}

NeighbourTable parse_ip_neigh(std::u32string_view s) {
    NeighbourTable table;
    for_each_match(s, [&](std::size_t i) {
        std::size_t a_end = dotted_quad(s, i);
        std::size_t j = spaces(s, literal(s, spaces(s, a_end), U"dev"));
        j = spaces(s, non_spaces(s, j));
        std::size_t m = spaces(s, literal(s, j, U"lladdr"));
        std::size_t m_end = exactly(s, m, 17, [](char32_t c, std::size_t) { return is_hex(c) || c == U':'; });
        std::size_t w = spaces(s, m_end);
        std::size_t w_end = word(s, w);
        if (w_end == npos) return npos;
        if (ascii_upper(Span{w, w_end}.text(s)) != "FAILED")
            table.set(Span{i, a_end}.text(s), ascii_upper(Span{m, m_end}.text(s)));
        return w_end;
    });
    table.drop_broadcast_and_multicast();
    return table;
}

}  // namespace tamvik::discovery
