// The parsers of ipconfig, ip addr, arp -a and ip neigh on fixture outputs, the local network
// list rules and the scan range rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "discovery/net_parse.h"
#include "discovery/scan.h"

using namespace tamvik::discovery;

namespace {

std::u32string text(std::string_view raw) {
    return decode_command_output(raw);
}

std::vector<std::string> networks_of(const std::vector<Candidate>& cs) {
    std::vector<std::string> out;
    for (const auto& c : cs)
        out.push_back(c.address + " " + c.network.text());
    return out;
}

using Entries = std::vector<NeighbourTable::Entry>;

Candidate candidate(const std::string& address, int prefix) {
    auto a = *parse_ipv4(address);
    return {address, a, *network_of(a, prefix)};
}

}  // namespace

TEST(Ipconfig, PairsEachEnglishAddressWithTheNextMask) {
    const char* out =
        "\r\nWindows IP Configuration\r\n\r\n\r\n"
        "Ethernet adapter Ethernet:\r\n\r\n"
        "   Connection-specific DNS Suffix  . : lan\r\n"
        "   Link-local IPv6 Address . . . . . : fe80::1c2d:3e4f:5a6b:7c8d%12(Preferred)\r\n"
        "   IPv4 Address. . . . . . . . . . . : 192.168.1.37(Preferred) \r\n"
        "   Subnet Mask . . . . . . . . . . . : 255.255.255.0\r\n"
        "   Default Gateway . . . . . . . . . : 192.168.1.1\r\n\r\n"
        "Wireless LAN adapter Wi-Fi:\r\n\r\n"
        "   Autoconfiguration IPv4 Address. . : 169.254.10.20(Preferred)\r\n"
        "   Subnet Mask . . . . . . . . . . . : 255.255.0.0\r\n\r\n"
        "Ethernet adapter Tentative:\r\n"
        "   IPv4 Address. . . . . . . . . . . : 10.1.2.3(Tentative)\r\n"
        "   Subnet Mask . . . . . . . . . . . : 255.0.0.0\r\n"
        "Ethernet adapter Bad mask:\r\n"
        "   IPv4 Address. . . . . . . . . . . : 10.9.9.9\r\n"
        "   Subnet Mask . . . . . . . . . . . : 255.0.255.0\r\n"
        "   Subnet Mask . . . . . . . . . . . : 255.255.255.0\r\n"
        "Ethernet adapter Wide:\r\n"
        "   ipv4 address. . . . . . . . . . . : 10.20.30.40\r\n"
        "   Default Gateway . . . . . . . . . : 10.20.0.1\r\n"
        "   SUBNET MASK . . . . . . . . . . . : 255.255.0.0\r\n";
    // The bad mask clears the pending address, so the second mask line after it pairs with nothing.
    EXPECT_EQ(networks_of(parse_ipconfig(text(out))),
              (std::vector<std::string>{"192.168.1.37 192.168.1.0/24", "10.20.30.40 10.20.0.0/16"}));
}

TEST(Ipconfig, OtherDisplayLanguagesGiveNothing) {
    const char* german =
        "Ethernet-Adapter Ethernet:\r\n"
        "   IPv4-Adresse  . . . . . . . . . . : 192.168.1.37(Bevorzugt)\r\n"
        "   Subnetzmaske  . . . . . . . . . . : 255.255.255.0\r\n";
    EXPECT_TRUE(parse_ipconfig(text(german)).empty());
}

TEST(IpAddr, FirstInetOfEachLine) {
    const char* out =
        "1: lo    inet 127.0.0.1/8 scope host lo\\       valid_lft forever preferred_lft forever\n"
        "2: eth0    inet 192.168.0.10/24 brd 192.168.0.255 scope global dynamic eth0\\       valid_lft "
        "86000sec\n"
        "3: eth1    inet6 fe80::1/64 scope link\n"
        "4: wg0    inet 10.20.30.40/16 scope global wg0 inet 10.99.0.1/24\n";
    std::vector<Candidate> cs;
    parse_ip_addr(text(out), cs);
    EXPECT_EQ(networks_of(cs),
              (std::vector<std::string>{"127.0.0.1 127.0.0.0/8", "192.168.0.10 192.168.0.0/24",
                                        "10.20.30.40 10.20.0.0/16"}));
    EXPECT_EQ(build_local_network_list(cs, std::nullopt),
              (std::vector<std::string>{"192.168.0.0/24", "10.20.30.0/24"}));
}

TEST(IpAddr, AnInvalidNetworkEndsTheListingKeepingWhatCameBefore) {
    for (const char* bad : {"inet 10.0.0.300/24", "inet 10.0.0.1/33", "inet 010.0.0.1/8"}) {
        std::string out = std::string("2: eth0    inet 192.168.0.10/24 brd x\n3: eth1    ") + bad +
                          " scope global\n4: eth2    inet 172.16.0.1/24\n";
        std::vector<Candidate> cs;
        EXPECT_THROW(parse_ip_addr(text(out), cs), std::runtime_error) << bad;
        EXPECT_EQ(networks_of(cs), (std::vector<std::string>{"192.168.0.10 192.168.0.0/24"})) << bad;
    }
}

TEST(LocalNetworkList, FiltersNarrowsDeduplicatesAndPutsThePrimaryFirst) {
    struct Case {
        const char* what;
        std::vector<Candidate> candidates;
        std::optional<std::string> primary;
        std::vector<std::string> expected;
    } cases[] = {
        {"wide networks narrowed to the own /24, a /22 kept",
         {candidate("10.20.30.40", 16), candidate("172.16.4.9", 22)},
         std::nullopt,
         {"10.20.30.0/24", "172.16.4.0/22"}},
        {"same network twice: the first keeps its place, also as the primary's",
         {candidate("192.168.5.2", 24), candidate("10.0.0.1", 24), candidate("192.168.5.3", 24)},
         "192.168.5.3",
         {"192.168.5.0/24", "10.0.0.0/24"}},
        {"primary on the second adapter goes first",
         {candidate("192.168.5.2", 24), candidate("10.0.0.1", 24), candidate("172.16.1.1", 24)},
         "10.0.0.1",
         {"10.0.0.0/24", "192.168.5.0/24", "172.16.1.0/24"}},
        {"loopback, link-local and multicast never listed; public, /31 and /32 kept",
         {candidate("127.0.0.1", 8), candidate("169.254.10.20", 16), candidate("169.254.10.20", 24),
          candidate("224.0.0.5", 24), candidate("203.0.113.5", 24), candidate("198.51.100.7", 31),
          candidate("198.51.100.9", 32)},
         "127.0.0.1",
         {"203.0.113.0/24", "198.51.100.6/31", "198.51.100.9/32"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(build_local_network_list(c.candidates, c.primary), c.expected) << c.what;
}

TEST(WindowsArp, KeepsUnicastEntriesUpperCasedWithColons) {
    const char* out =
        "\r\nInterface: 192.168.1.37 --- 0xc\r\n"
        "  Internet Address      Physical Address      Type\r\n"
        "  192.168.1.1           aa-bb-cc-dd-ee-ff     dynamic   \r\n"
        "  192.168.1.255         ff-ff-ff-ff-ff-ff     static    \r\n"
        "  224.0.0.22            01-00-5e-00-00-16     static    \r\n";
    EXPECT_EQ(parse_windows_arp(text(out)).entries(), (Entries{{"192.168.1.1", "AA:BB:CC:DD:EE:FF"}}));
}

TEST(WindowsArp, InvalidEntriesLocalTypeWordsAndRepeatedAddresses) {
    const char* out =
        "  10.0.0.1   00-11-22-33-44-01   dynamic\r\n"
        "  10.0.0.2   00-11-22-33-44-02   invalid\r\n"
        "  10.0.0.3   00-11-22-33-44-03   INVALID\r\n"
        "  10.0.0.4   00-11-22-33-44-04   "
        "\xd0\xb4\xd0\xb8\xd0\xbd\xd0\xb0\xd0\xbc\xd0\xb8\xd1\x87\xd0\xb5\xd1\x81"
        "\xd0\xba\xd0\xb8\xd0\xb9\r\n"
        "  10.0.0.5   00-11-22-33-44     dynamic\r\n"
        "  10.0.0.1   00-11-22-33-44-ab   static\r\n";
    EXPECT_EQ(parse_windows_arp(text(out)).entries(),
              (Entries{{"10.0.0.1", "00:11:22:33:44:AB"}, {"10.0.0.4", "00:11:22:33:44:04"}}));
}

TEST(IpNeigh, EntriesWithAMacAndAStateOrFlag) {
    const char* out =
        "10.0.0.1 dev eth0 lladdr aa:bb:cc:dd:ee:01 REACHABLE\n"
        "10.0.0.2 dev eth0 lladdr aa:bb:cc:dd:ee:02 STALE\n"
        "10.0.0.3 dev eth0 lladdr aa:bb:cc:dd:ee:03 router REACHABLE\n"
        "10.0.0.4 dev eth0 lladdr aa:bb:cc:dd:ee:04 FAILED\n"
        "10.0.0.5 dev eth0  INCOMPLETE\n"
        "10.0.0.6 dev eth0 FAILED\n"
        "fe80::1 dev eth0 lladdr aa:bb:cc:dd:ee:07 router STALE\n"
        "10.0.0.8 dev eth0 lladdr ff:ff:ff:ff:ff:ff PERMANENT\n"
        "10.0.0.9 dev eth0 lladdr 01:00:5e:00:00:fb PERMANENT\n"
        "10.0.0.11 dev eth0 lladdr aa:bb:cc:dd:ee:0b:11 STALE\n"
        "10.0.0.1 dev eth1 lladdr aa:bb:cc:dd:ee:10 DELAY\n";
    EXPECT_EQ(parse_ip_neigh(text(out)).entries(), (Entries{{"10.0.0.1", "AA:BB:CC:DD:EE:10"},
                                                            {"10.0.0.2", "AA:BB:CC:DD:EE:02"},
                                                            {"10.0.0.3", "AA:BB:CC:DD:EE:03"}}));
}

TEST(CommandOutput, UndecodableBytesAreDropped) {
    // A stray byte inside the state word would otherwise split it or hide the entry.
    EXPECT_EQ(parse_ip_neigh(text("10.0.0.1 dev eth0 lladdr aa:bb:cc:dd:ee:01 REA\xffSTALE\xc3\n")).entries(),
              (Entries{{"10.0.0.1", "AA:BB:CC:DD:EE:01"}}));
    EXPECT_EQ(text("a\xff\xc3\xa9"
                   "b\xe2\x82"),
              std::u32string(U"a\u00e9b"));
}

TEST(ScanRange, AcceptedRangesAndTheirHostLists) {
    struct Case {
        const char* text;
        const char* cidr;
        std::size_t total;
        const char* first;
        const char* last;
    } cases[] = {
        {" \t192.168.1.77/24 \n", "192.168.1.0/24", 254, "192.168.1.1", "192.168.1.254"},
        {"10.0.4.0/22", "10.0.4.0/22", SCAN_MAX_HOSTS - 2, "10.0.4.1", "10.0.7.254"},
        {"10.0.0.7/31", "10.0.0.6/31", 2, "10.0.0.6", "10.0.0.7"},
        {"10.0.0.5", "10.0.0.5/32", 1, "10.0.0.5", "10.0.0.5"},
        {"10.0.0.9/255.255.255.0", "10.0.0.0/24", 254, "10.0.0.1", "10.0.0.254"},
        {"8.8.8.0/24", "8.8.8.0/24", 254, "8.8.8.1", "8.8.8.254"},
        {"0.0.0.0/24", "0.0.0.0/24", 254, "0.0.0.1", "0.0.0.254"},
    };
    for (const auto& c : cases) {
        Ipv4Network range = _parse_private_network(c.text);
        auto hosts = scan_host_list(range);
        EXPECT_EQ(range.text(), c.cidr) << c.text;
        ASSERT_EQ(hosts.size(), c.total) << c.text;
        EXPECT_EQ(format_ipv4(hosts.front()), c.first) << c.text;
        EXPECT_EQ(format_ipv4(hosts.back()), c.last) << c.text;
    }
}

TEST(ScanRange, RefusedRangesAndTheirTexts) {
    const std::string local(SCAN_NOT_LOCAL_TEXT);
    const std::string large = "Range too large \u2014 at most 1024 addresses (a /22) per scan.";
    struct Case {
        const char* text;
        std::string error;
    } cases[] = {
        {"127.0.0.0/24", local},
        {"127.0.0.0/8", local},
        {"169.254.1.0/24", local},
        {"224.0.0.0/24", local},
        {"239.255.77.0/24", local},
        {"240.0.0.0/24", local},
        {"255.255.255.255", local},
        {"0.0.0.0/32", local},
        {"2001:db8:77::/120", local},
        {"::1", local},
        {"10.77.0.0/21", large},
        {"0.0.0.0/8", large},
        {"not-a-range", "'not-a-range' does not appear to be an IPv4 or IPv6 network"},
        {" 10.0.0.0/33 ", "'10.0.0.0/33' does not appear to be an IPv4 or IPv6 network"},
        {"10.0.0.01/24", "'10.0.0.01/24' does not appear to be an IPv4 or IPv6 network"},
        {"10.0.0.0/24/8", "'10.0.0.0/24/8' does not appear to be an IPv4 or IPv6 network"},
        {"10.0.0.0/255.0.255.0", "'10.0.0.0/255.0.255.0' does not appear to be an IPv4 or IPv6 network"},
        {"", "'' does not appear to be an IPv4 or IPv6 network"},
    };
    for (const auto& c : cases) {
        try {
            _parse_private_network(c.text);
            ADD_FAILURE() << c.text << " was accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(e.what(), c.error) << c.text;
        }
    }
}
