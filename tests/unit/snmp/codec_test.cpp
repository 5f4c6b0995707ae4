// The BER codec and SNMP messages against worked byte sequences and edge-case tables.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "snmp/ber.h"
#include "snmp/snmp_display.h"
#include "snmp/snmp_messages.h"
#include "snmp_test_util.h"

namespace tamvik::snmp {
namespace {

using test::hex;
using test::to_hex;

constexpr std::size_t SIZE_MAX_V = std::numeric_limits<std::size_t>::max();

// The worked example: GetRequest 1.3.6.1.2.1.1.3.0, "public", SNMPv2c, request id 1.
const std::string kGetRequest =
    "30 26 02 01 01 04 06 70 75 62 6C 69 63 A0 19 02 01 01 02 01 00 02 01 00 30 0E 30 0C 06 08 2B 06 01 02 "
    "01 "
    "01 03 00 05 00";
// Its reply, carrying TimeTicks 500.
const std::string kReply =
    "30 28 02 01 01 04 06 70 75 62 6C 69 63 A2 1B 02 01 01 02 01 00 02 01 00 30 10 30 0E 06 08 2B 06 01 02 "
    "01 "
    "01 03 00 43 02 01 F4";

TEST(SnmpEncode, LengthsIntegersAndElements) {
    struct {
        std::size_t n;
        const char* bytes;
    } lengths[] = {
        {0, "00"},
        {127, "7F"},
        {128, "81 80"},
        {255, "81 FF"},
        {256, "82 01 00"},
        {300, "82 01 2C"},
        {65536, "83 01 00 00"},
        {SIZE_MAX_V, "88 FF FF FF FF FF FF FF FF"},
    };
    for (const auto& c : lengths)
        EXPECT_EQ(to_hex(_snmp_encode_length(c.n)), c.bytes) << c.n;

    struct {
        std::uint64_t n;
        const char* bytes;
    } integers[] = {
        {0, "02 01 00"},
        {127, "02 01 7F"},
        {128, "02 02 00 80"},
        {255, "02 02 00 FF"},
        {2147483647, "02 04 7F FF FF FF"},
        {4294967296, "02 05 01 00 00 00 00"},
        {std::numeric_limits<std::uint64_t>::max(), "02 09 00 FF FF FF FF FF FF FF FF"},
    };
    for (const auto& c : integers)
        EXPECT_EQ(to_hex(_snmp_encode_integer(c.n)), c.bytes) << c.n;

    EXPECT_EQ(to_hex(_snmp_tlv(0x04, "AB")), "04 02 41 42");
    std::string long_value(300, 'x');
    EXPECT_EQ(to_hex(_snmp_tlv(0x04, long_value).substr(0, 4)), "04 82 01 2C");
    EXPECT_EQ(_snmp_tlv(0x04, long_value).size(), 304u);
}

TEST(SnmpEncode, OidTextsAndFailures) {
    struct {
        const char* text;
        const char* bytes;
    } ok[] = {
        {"1.3.6.1", "06 03 2B 06 01"},
        {".1.3.6.1", "06 03 2B 06 01"},
        {"1.3.6.1.", "06 03 2B 06 01"},
        {"1..3.6.1", "06 03 2B 06 01"},
        {"2.999.3", "06 03 88 37 03"},
        {"1.3.6.1.4.1.311", "06 07 2B 06 01 04 01 82 37"},
        {"1.3.0", "06 02 2B 00"},
        {"0.0", "06 01 00"},
        {"1.3.00012", "06 02 2B 0C"},
        // 2^64 and 2^64 + 79 (first two numbers combined): wider than any machine word.
        {"1.3.18446744073709551616", "06 0B 2B 82 80 80 80 80 80 80 80 80 00"},
        {"2.18446744073709551615", "06 0A 82 80 80 80 80 80 80 80 80 4F"},
    };
    for (const auto& c : ok)
        EXPECT_EQ(to_hex(_snmp_encode_oid(c.text)), c.bytes) << c.text;

    for (const char* bad : {"", ".", "1", "1.", "1.3.x", "x.3", "1.-3", "1. 3", "1.+3", "1.3.6e1"})
        EXPECT_THROW(_snmp_encode_oid(bad), SnmpEncodeError) << bad;
}

TEST(SnmpCodec, SubidentifiersAreBoundedAt224Bits) {
    const std::string widest =
        "26959946667150639794667015087019630673637144422540572481103610249215";  // 2^224-1
    const std::string too_wide = "26959946667150639794667015087019630673637144422540572481103610249216";
    const std::string widest_groups = "FF" + [] {
        std::string s;
        for (int i = 0; i < 30; ++i)
            s += " FF";
        return s;
    }() + " 7F";  // 32 groups

    EXPECT_EQ(_snmp_decode_oid(hex("2B " + widest_groups)), "1.3." + widest);
    EXPECT_EQ(to_hex(_snmp_encode_oid("1.3." + widest)), "06 21 2B " + widest_groups);
    EXPECT_EQ(_snmp_decode_oid(_snmp_read_tlv(_snmp_encode_oid("1.3.000" + widest), 0).value),
              "1.3." + widest)
        << "leading zeros do not count";
    // Redundant leading zero groups carry no width, however many there are.
    EXPECT_EQ(_snmp_decode_oid("\x2B" + std::string(5000, '\x80') + "\x05"), "1.3.5");

    struct {
        const char* what;
        std::string value;
    } wide[] = {
        {"33 groups", hex("2B 81 " + widest_groups)},
        {"33 groups in the first subidentifier", hex("81 " + widest_groups)},
        {"one 64 KiB subidentifier", "\x2B" + std::string(65000, '\xFF') + "\x7F"},
        {"wide after zero groups", "\x2B\x80\x80" + std::string(40, '\xFF') + "\x7F"},
    };
    for (const auto& c : wide)
        EXPECT_THROW(_snmp_decode_oid(c.value), SnmpMalformed) << c.what;

    for (const std::string& text : {"1.3." + too_wide, "1.3." + std::string(100000, '7'), too_wide + ".1",
                                    "2." + widest})  // 80 + (2^224 - 1) needs a 33rd group
        EXPECT_THROW(_snmp_encode_oid(text), SnmpEncodeError) << text.substr(0, 80);

    // A reply whose varbind name is one wide subidentifier fails to parse; it is not read as an OID.
    std::string name = _snmp_tlv(0x06, "\x2B" + std::string(3000, '\xFF') + "\x7F");
    std::string reply =
        _snmp_tlv(0x30, hex("02 01 01 04 06 70 75 62 6C 69 63") +
                            _snmp_tlv(0xA2, hex("02 01 01 02 01 00 02 01 00") +
                                                _snmp_tlv(0x30, _snmp_tlv(0x30, name + hex("05 00")))));
    EXPECT_THROW(_snmp_parse_getnext_response(reply), SnmpMalformed);
}

TEST(SnmpDecode, OidValues) {
    struct {
        const char* bytes;
        const char* text;
    } cases[] = {
        {"", ""},
        {"2B 06 01", "1.3.6.1"},
        {"88 37 03", "2.999.3"},
        {"00", "0.0"},
        {"27", "0.39"},
        {"28", "1.0"},
        {"50", "2.0"},
        {"78", "2.40"},
        {"2B 82 37", "1.3.311"},
        {"2B 80 80 05", "1.3.5"},  // redundant leading groups still accumulate
        {"2B 82 80 80 80 80 80 80 80 80 00", "1.3.18446744073709551616"},
        {"82 80 80 80 80 80 80 80 80 4F", "2.18446744073709551615"},
        {"2B FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF 7F",
         "1.3.1393796574908163946345982392040522594123775"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(_snmp_decode_oid(hex(c.bytes)), c.text) << c.bytes;

    for (const char* cut : {"86", "2B 86", "2B 06 81 80"})
        EXPECT_THROW(_snmp_decode_oid(hex(cut)), SnmpTruncated) << cut;

    for (const char* text :
         {"1.3.6.1.2.1.1.3.0", "2.999.3", "1.3.18446744073709551616", "2.18446744073709551615"}) {
        std::string encoded = _snmp_encode_oid(text);
        Tlv t = _snmp_read_tlv(encoded, 0);
        EXPECT_EQ(_snmp_decode_oid(t.value), text);
    }
}

TEST(SnmpDecode, LenientElementReading) {
    struct {
        const char* data;
        std::size_t offset;
        std::uint8_t tag;
        const char* value;
        std::size_t next;
    } cases[] = {
        {"04 05 41 42", 0, 0x04, "41 42", 7},  // value cut at the end of the data
        {"04 80", 0, 0x04, "", 2},             // indefinite form: length 0
        {"04 82 01", 0, 0x04, "", 5},          // length from the one byte present
        {"04 02 41 42 43", 0, 0x04, "41 42", 4},
        {"02 01 05 04 01 41", 3, 0x04, "41", 6},
        {"04 81 03 41 42 43", 0, 0x04, "41 42 43", 6},
        {"04 89 00 00 00 00 00 00 00 00 01 41", 0, 0x04, "41", 12},  // nine length bytes, leading zeros
        {"04 FF 00 00 05", 0, 0x04, "", 134},  // 127 length bytes claimed, three present
        {"04 88 FF FF FF FF FF FF FF FF", 0, 0x04, "", SIZE_MAX_V},     // start + 2^64-1 saturates
        {"04 89 01 00 00 00 00 00 00 00 00", 0, 0x04, "", SIZE_MAX_V},  // length beyond 64 bits saturates
    };
    for (const auto& c : cases) {
        std::string data = hex(c.data);
        Tlv t = _snmp_read_tlv(data, c.offset);
        EXPECT_EQ(t.tag, c.tag) << c.data;
        EXPECT_EQ(to_hex(t.value), c.value) << c.data;
        EXPECT_EQ(t.next, c.next) << c.data;
    }
    std::string lone = hex("04");
    EXPECT_THROW(_snmp_read_tlv(lone, 0), SnmpTruncated);
    EXPECT_THROW(_snmp_read_tlv("", 0), SnmpTruncated);
    std::string two = hex("04 00");
    EXPECT_THROW(_snmp_read_tlv(two, 2), SnmpTruncated);
    EXPECT_THROW(_snmp_read_tlv(two, SIZE_MAX_V), SnmpTruncated);
}

TEST(SnmpDisplay, ValueRules) {
    const std::string z16(32, '0');  // sixteen zero octets in hex
    struct {
        std::uint8_t tag;
        std::string bytes;
        const char* type;
        const char* text;
    } cases[] = {
        {0x02, "", "INTEGER", "0"},
        {0x02, "FF", "INTEGER", "-1"},
        {0x02, "FF FF", "INTEGER", "-1"},
        {0x02, "00 80", "INTEGER", "128"},
        {0x02, "7F FF FF FF", "INTEGER", "2147483647"},
        {0x02, "80 00 00 00", "INTEGER", "-2147483648"},
        {0x02, "80 00 00 00 00 00 00 00", "INTEGER", "-9223372036854775808"},
        {0x02, "FF 7F FF FF FF FF FF FF FF", "INTEGER", "-9223372036854775809"},
        {0x02, "00 FF FF FF FF FF FF FF FF", "INTEGER", "18446744073709551615"},
        {0x02, "01" + z16, "INTEGER", "340282366920938463463374607431768211456"},
        {0x02, "80" + z16, "INTEGER", "-43556142965880123323311949751266331066368"},
        {0x41, "FF FF FF FF", "Counter32", "4294967295"},
        {0x41, "", "Counter32", "0"},
        {0x42, "00 00 00 05", "Gauge32", "5"},
        {0x43, "01 F4", "TimeTicks", "500"},
        {0x46, "00 FF FF FF FF FF FF FF FF", "Counter64", "18446744073709551615"},
        {0x46, "FF FF FF FF FF FF FF FF", "Counter64", "18446744073709551615"},
        {0x46, "80 00 00 00 00 00 00 00", "Counter64", "9223372036854775808"},
        {0x46, "01 00 00 00 00 00 00 00 00", "Counter64", "18446744073709551616"},
        {0x46, "01" + z16, "Counter64", "340282366920938463463374607431768211456"},
        {0x04, "", "OCTET STRING", ""},
        {0x04, "0A", "OCTET STRING", "\n"},
        {0x04, "09", "OCTET STRING", "\t"},
        {0x04, "0A 0A", "OCTET STRING", "0a0a"},
        {0x04, "61 0A 62", "OCTET STRING", "610a62"},
        {0x04, "61 62 63 0D", "OCTET STRING", "6162630d"},
        {0x04, "61 20 62", "OCTET STRING", "a b"},
        {0x04, "70 75 62 6C 69 63", "OCTET STRING", "public"},
        {0x04, "63 61 66 C3 A9", "OCTET STRING", "caf\xC3\xA9"},
        {0x04, "F0 9F 98 80", "OCTET STRING", "\xF0\x9F\x98\x80"},  // emoji (So) is printable
        {0x04, "FF FE", "OCTET STRING", "fffe"},
        {0x04, "EF BB BF 41", "OCTET STRING", "efbbbf41"},  // BOM is Cf
        {0x04, "C0 80", "OCTET STRING", "c080"},            // overlong NUL
        {0x04, "E0 80 AF", "OCTET STRING", "e080af"},       // overlong '/'
        {0x04, "ED A0 80", "OCTET STRING", "eda080"},       // encoded surrogate
        {0x04, "F4 90 80 80", "OCTET STRING", "f4908080"},  // above U+10FFFF
        {0x04, "E2 82", "OCTET STRING", "e282"},            // cut sequence
        {0x04, "00", "OCTET STRING", "00"},                 // Cc
        {0x04, "E2 80 8B", "OCTET STRING", "e2808b"},       // zero-width space, Cf
        {0x04, "E2 80 A8", "OCTET STRING", "e280a8"},       // line separator, Zl
        {0x04, "E2 80 A9", "OCTET STRING", "e280a9"},       // paragraph separator, Zp
        {0x04, "C2 A0", "OCTET STRING", "c2a0"},            // no-break space, Zs
        {0x04, "EE 80 80", "OCTET STRING", "ee8080"},       // private use, Co
        {0x04, "CD B8", "OCTET STRING", "cdb8"},            // U+0378 unassigned, Cn
        {0x04, "EF BF BE", "OCTET STRING", "efbfbe"},       // noncharacter U+FFFE, Cn
        {0x06, "2B 06 01", "OID", "1.3.6.1"},
        {0x06, "", "OID", ""},
        {0x40, "0A 00 00 01", "IpAddress", "10.0.0.1"},
        {0x40, "FF FF FF FF", "IpAddress", "255.255.255.255"},
        {0x40, "0A 00 00 01 02", "IpAddress", "0a00000102"},
        {0x40, "0A 00 00", "IpAddress", "0a0000"},
        {0x40, "", "IpAddress", ""},
        {0x05, "", "NULL", ""},
        {0x44, "01 AB", "Opaque", "01ab"},
        {0x47, "41", "0x47", "41"},
        {0x80, "", "0x80", ""},
        {0xA2, "00", "0xa2", "00"},
    };
    for (const auto& c : cases) {
        DisplayValue d = _snmp_decode_value(c.tag, hex(c.bytes));
        EXPECT_EQ(d.type, c.type) << c.bytes;
        EXPECT_EQ(d.text, c.text) << int(c.tag) << " " << c.bytes;
    }
    EXPECT_THROW(_snmp_decode_value(0x06, hex("2B 86")), SnmpTruncated);
}

TEST(SnmpMessages, RequestBuilders) {
    EXPECT_EQ(to_hex(_snmp_build_get_request("public", 1, "1.3.6.1.2.1.1.3.0", 1)), kGetRequest);

    std::string next = hex(kGetRequest);
    next[13] = static_cast<char>(0xA1);
    EXPECT_EQ(_snmp_build_getnext_request("public", 1, "1.3.6.1.2.1.1.3.0", 1), next);

    std::string v1 = hex(kGetRequest);
    v1[4] = 0x00;
    EXPECT_EQ(_snmp_build_get_request("public", 0, "1.3.6.1.2.1.1.3.0", 1), v1);

    EXPECT_EQ(to_hex(_snmp_build_multi_get_request("public", 0, {"1.3.6.1.2.1.1.1.0", "1.3.6.1.2.1.1.5.0"},
                                                   0x12345678)),
              "30 37 02 01 00 04 06 70 75 62 6C 69 63 A0 2A 02 04 12 34 56 78 02 01 00 02 01 00 30 1C "
              "30 0C 06 08 2B 06 01 02 01 01 01 00 05 00 30 0C 06 08 2B 06 01 02 01 01 05 00 05 00");
    EXPECT_EQ(_snmp_build_multi_get_request("public", 1, {"1.3.6.1.2.1.1.3.0"}, 1), hex(kGetRequest));

    // A 200-byte community pushes the message and the community into long-form lengths.
    std::string community(200, 'c');
    std::string big = _snmp_build_get_request(community, 1, "1.3.6.1.2.1.1.3.0", 2147483647);
    EXPECT_EQ(to_hex(big.substr(0, 9)), "30 81 EC 02 01 01 04 81 C8");
    EXPECT_EQ(big.size(), 3u + 0xEC);
    EXPECT_EQ(to_hex(big.substr(209, 8)), "A0 1C 02 04 7F FF FF FF");

    EXPECT_THROW(_snmp_build_get_request("public", 1, "1", 1), SnmpEncodeError);
    EXPECT_THROW(_snmp_build_getnext_request("public", 1, "1.3.x", 1), SnmpEncodeError);
    EXPECT_THROW(_snmp_build_multi_get_request("public", 1, {"1.3.6", "abc"}, 1), SnmpEncodeError);
}

// A GetResponse-shaped message around the given PDU tag, status words and varbind list bytes.
std::string response(std::uint8_t pdu_tag, std::string status_word, std::string index_word,
                     std::optional<std::string> varbind_list, std::string request_id = "02 01 01") {
    std::string pdu = hex(request_id) + _snmp_tlv(0x02, hex(status_word)) + _snmp_tlv(0x02, hex(index_word));
    if (varbind_list) pdu += _snmp_tlv(0x30, *varbind_list);
    return _snmp_tlv(0x30, hex("02 01 01") + _snmp_tlv(0x04, "public") + _snmp_tlv(pdu_tag, pdu));
}
std::string varbind(const char* name_hex, const char* value_hex) {
    return _snmp_tlv(0x30, hex(name_hex) + hex(value_hex));
}

TEST(SnmpMessages, ResponseParsers) {
    const std::string reply = hex(kReply);
    EXPECT_EQ(_snmp_parse_get_response(reply), 0);
    GetNextResponse one = _snmp_parse_getnext_response(reply);
    EXPECT_EQ(one, (GetNextResponse{0, "1.3.6.1.2.1.1.3.0", 0x43, hex("01 F4")}));
    EXPECT_EQ(_snmp_decode_value(*one.tag, *one.value), (DisplayValue{"TimeTicks", "500"}));
    EXPECT_EQ(_snmp_parse_multi_get_response(reply),
              (MultiGetResponse{0, 0, {{"1.3.6.1.2.1.1.3.0", 0x43, hex("01 F4")}}}));

    const char* sys_descr = "06 08 2B 06 01 02 01 01 01 00";
    const char* sys_name = "06 08 2B 06 01 02 01 01 05 00";

    // Error status 2: the single parser stops before the varbinds, even when none follow.
    std::string no_list = response(0xA2, "02", "01", std::nullopt);
    EXPECT_EQ(_snmp_parse_get_response(no_list), 2);
    EXPECT_EQ(_snmp_parse_getnext_response(no_list),
              (GetNextResponse{2, std::nullopt, std::nullopt, std::nullopt}));
    EXPECT_THROW(_snmp_parse_multi_get_response(no_list), SnmpTruncated);
    std::string echoed = response(0xA2, "02", "02", varbind(sys_descr, "05 00") + varbind(sys_name, "05 00"));
    EXPECT_EQ(_snmp_parse_multi_get_response(echoed),
              (MultiGetResponse{2, 2, {{"1.3.6.1.2.1.1.1.0", {}, {}}, {"1.3.6.1.2.1.1.5.0", {}, {}}}}));

    // Malformed shapes, exact texts.
    struct {
        std::string datagram;
        const char* text;
    } malformed[] = {
        {response(0xA0, "00", "00", varbind(sys_descr, "04 01 41")), "not a GetResponse-PDU"},
        {response(0xA7, "00", "00", varbind(sys_descr, "04 01 41")), "not a GetResponse-PDU"},
        {hex("31 03 02 01 01"), "not a valid SNMP message"},
        {hex("A2 00"), "not a valid SNMP message"},
        {response(0xA2, "00", "00", varbind("04 01 41", "04 01 41")), "varbind name is not an OID"},
    };
    for (const auto& c : malformed) {
        // The status parser never looks at varbinds.
        bool name_case = std::string(c.text) == "varbind name is not an OID";
        EXPECT_EQ(_snmp_parse_get_response(c.datagram),
                  name_case ? std::optional<std::int64_t>(0) : std::nullopt);
        try {
            _snmp_parse_getnext_response(c.datagram);
            ADD_FAILURE() << "no failure for " << c.text;
        } catch (const SnmpMalformed& e) {
            EXPECT_STREQ(e.what(), c.text);
        }
        if (name_case) continue;  // the multi parser does not test names
        try {
            _snmp_parse_multi_get_response(c.datagram);
            ADD_FAILURE() << "no failure for " << c.text;
        } catch (const SnmpMalformed& e) {
            EXPECT_STREQ(e.what(), c.text);
        }
    }

    // An empty varbind list is a truncation for the single parser and no records for the multi one.
    std::string empty_list = response(0xA2, "00", "00", std::string());
    EXPECT_THROW(_snmp_parse_getnext_response(empty_list), SnmpTruncated);
    EXPECT_EQ(_snmp_parse_multi_get_response(empty_list), (MultiGetResponse{0, 0, {}}));
    // Truncations: a varbind without a value, an OID cut mid-subidentifier.
    for (const std::string& d : {response(0xA2, "00", "00", _snmp_tlv(0x30, hex(sys_descr))),
                                 response(0xA2, "00", "00", varbind("06 02 2B 86", "05 00"))}) {
        EXPECT_THROW(_snmp_parse_getnext_response(d), SnmpTruncated) << to_hex(d);
        EXPECT_THROW(_snmp_parse_multi_get_response(d), SnmpTruncated) << to_hex(d);
    }

    // The multi parser keeps what it has when a non-SEQUENCE element follows, and leaves
    // exception values empty.
    std::string mixed = response(0xA2, "00", "00",
                                 varbind(sys_descr, "04 01 41") + varbind(sys_name, "81 00") + hex("04 00") +
                                     varbind(sys_descr, "04 01 42"));
    EXPECT_EQ(_snmp_parse_multi_get_response(mixed),
              (MultiGetResponse{0, 0, {{"1.3.6.1.2.1.1.1.0", 0x04, "A"}, {"1.3.6.1.2.1.1.5.0", {}, {}}}}));

    // The single parser returns exception values as they are; callers decide.
    EXPECT_EQ(_snmp_parse_getnext_response(response(0xA2, "00", "00", varbind(sys_name, "80 00"))),
              (GetNextResponse{0, "1.3.6.1.2.1.1.5.0", 0x80, ""}));

    // Status words wider than 64 bits keep zero and non-zero apart.
    EXPECT_EQ(_snmp_parse_get_response(response(0xA2, "00 00 00 00 00 00 00 00 00 00", "00", std::nullopt)),
              0);
    EXPECT_NE(_snmp_parse_get_response(response(0xA2, "01 00 00 00 00 00 00 00 00 00", "00", std::nullopt)),
              0);
    EXPECT_EQ(_snmp_parse_getnext_response(response(0xA2, "", "", varbind(sys_name, "02 00"))).error_status,
              0);

    // A long-form value inside a response.
    std::string long_text(300, 'a');
    GetNextResponse long_reply = _snmp_parse_getnext_response(
        response(0xA2, "00", "00", _snmp_tlv(0x30, hex(sys_descr) + _snmp_tlv(0x04, long_text))));
    EXPECT_EQ(long_reply.value, long_text);
}

TEST(SnmpMessages, CutDatagramsAreTruncatedOrLenient) {
    const std::string reply = hex(kReply);
    for (std::size_t n = 0; n < reply.size(); ++n) {
        std::string cut = reply.substr(0, n);
        // The status word sits at bytes 18..20; from 20 bytes on its (empty) value reads as 0.
        EXPECT_EQ(_snmp_parse_get_response(cut), n >= 20 ? std::optional<std::int64_t>(0) : std::nullopt)
            << n;
        if (n <= 39) {
            EXPECT_THROW(_snmp_parse_getnext_response(cut), SnmpTruncated) << n;
        } else {
            // The value element's header is there: its bytes are cut, not refused.
            EXPECT_EQ(_snmp_parse_getnext_response(cut).value, reply.substr(40, n - 40)) << n;
        }
    }
}

TEST(SnmpMessages, RequestIdReading) {
    struct {
        std::string datagram;
        std::optional<std::int64_t> id;
    } cases[] = {
        {hex(kReply), 1},
        {hex(kGetRequest), 1},
        {response(0xA0, "00", "00", std::nullopt, "02 04 7F FF FF FF"), 2147483647},
        {response(0xA2, "00", "00", std::nullopt, "02 09 01 00 00 00 00 00 00 00 00"),
         std::numeric_limits<std::int64_t>::max()},
        {hex("31 03 02 01 01"), std::nullopt},      // not a SEQUENCE
        {hex(kReply).substr(0, 15), std::nullopt},  // cut before the id
        {hex(kReply).substr(0, 16), std::nullopt},  // cut inside the id's header
        {hex("30 11 02 01 01 04 06 70 75 62 6C 69 63 A2 04 02 04 7F FF"), std::nullopt},  // id cut short
        {response(0xA2, "00", "00", std::nullopt, "04 01 01"), std::nullopt},             // not an INTEGER
        {response(0xA2, "00", "00", std::nullopt, "02 00"), std::nullopt},                // no octets
        {std::string(), std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(_snmp_read_request_id(c.datagram), c.id) << to_hex(c.datagram);
}

}  // namespace
}  // namespace tamvik::snmp
