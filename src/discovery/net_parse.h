// Pure pieces of network discovery: IPv4 address and network texts, and the parsers of the
// outputs of ipconfig, ip addr, arp -a and ip neigh. Nothing here runs a command or opens a
// socket, so every rule can be tested on fixture texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tamvik::discovery {

// Dotted decimal, four parts of one to three digits each, no leading zeros (a leading zero
// reads as octal to some tools, so such a text is refused rather than guessed at).
std::optional<std::uint32_t> parse_ipv4(std::string_view text);
std::string format_ipv4(std::uint32_t address);

struct Ipv4Network {
    std::uint32_t address = 0;  // host bits cleared
    int prefix = 32;

    std::uint32_t mask() const;
    std::uint32_t broadcast() const;
    std::uint64_t size() const;  // addresses in the network, network and broadcast included
    bool contains(std::uint32_t a) const;
    std::string text() const;  // CIDR: 192.168.1.0/24

    bool operator==(const Ipv4Network&) const = default;
};

// The network of an address and prefix length, host bits cleared; none for a prefix outside 0-32.
std::optional<Ipv4Network> network_of(std::uint32_t address, int prefix);

// "address", "address/prefix" or "address/dotted netmask", host bits allowed and cleared. No
// white space is allowed anywhere.
std::optional<Ipv4Network> parse_ipv4_network(std::string_view text);
// The same shape for IPv6 ("address" or "address/prefix").
bool is_ipv6_network(std::string_view text);

// True when both ends of the network lie in 127.0.0.0/8, 169.254.0.0/16 or 224.0.0.0/4.
bool is_loopback_link_local_or_multicast(const Ipv4Network& net);

// Command output as text: UTF-8 with every undecodable byte dropped.
std::u32string decode_command_output(std::string_view raw);

// One address found on the PC with the network it belongs to, in order of discovery.
struct Candidate {
    std::string address;  // as printed
    std::uint32_t address_value = 0;
    Ipv4Network network;

    bool operator==(const Candidate&) const = default;
};

// Windows "ipconfig": each "IPv4 Address" line pairs with the first "Subnet Mask" line after it.
std::vector<Candidate> parse_ipconfig(std::u32string_view output);

// "ip -o -4 addr show": the first "inet A.B.C.D/N" of each line. A match that is not a valid
// network throws std::runtime_error; the candidates before it stay in `out`.
void parse_ip_addr(std::u32string_view output, std::vector<Candidate>& out);

// The local network list: loopback, link-local and multicast dropped, networks wider than a /22
// narrowed to the /24 around the own address, duplicates dropped (the first keeps its place),
// the network of the primary address first.
std::vector<std::string> build_local_network_list(const std::vector<Candidate>& candidates,
                                                  const std::optional<std::string>& primary);

// IPv4 address text -> MAC text, ordered by each address's first appearance; a later entry for
// an address replaces its MAC in place.
class NeighbourTable {
  public:
    using Entry = std::pair<std::string, std::string>;

    void set(const std::string& address, const std::string& mac);
    const std::string* find(std::string_view address) const;
    const std::vector<Entry>& entries() const { return entries_; }
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    // Drops broadcast (FF:FF…) and IPv4 multicast (01:00:5E…) entries, keeping the order.
    void drop_broadcast_and_multicast();

  private:
    std::vector<Entry> entries_;
};

// Windows "arp -a": "address  aa-bb-cc-dd-ee-ff  type" anywhere in the output; "invalid" entries
// skipped. MACs upper case with colons; broadcast and multicast dropped.
NeighbourTable parse_windows_arp(std::u32string_view output);
// "ip neigh": "address dev IF lladdr aa:bb:cc:dd:ee:ff WORD"; FAILED entries skipped.
NeighbourTable parse_ip_neigh(std::u32string_view output);

}  // namespace tamvik::discovery
