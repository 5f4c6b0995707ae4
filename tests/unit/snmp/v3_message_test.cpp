// The pure side of SNMPv3: credential forming, the display rule, protocol names, the key
// derivation (against the published test vectors) and messages that must survive tampering
// and truncation.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "snmp/snmp_usm.h"
#include "snmp/snmp_v3.h"
#include "snmp/snmp_v3_message.h"
#include "snmp_test_util.h"

namespace tamvik::snmp {
namespace {

using test::hex;
using test::to_hex;

std::optional<std::string> o(const char* s) {
    return s ? std::optional<std::string>(s) : std::nullopt;
}

TEST(SnmpV3Credentials, FormedFromLevelAndKeys) {
    struct Case {
        const char* name;
        SnmpV3Inputs in;
        bool auth, priv;
    } cases[] = {
        {"noAuthNoPriv ignores both keys",
         {o("u"), o("noAuthNoPriv"), o("SHA"), o("akey1234"), o("AES"), o("pkey1234")},
         false,
         false},
        {"authPriv with both keys",
         {o("u"), o("authPriv"), o("SHA"), o("akey1234"), o("AES"), o("pkey1234")},
         true,
         true},
        {"authPriv with an empty privKey",
         {o("u"), o("authPriv"), o("SHA"), o("akey1234"), o("AES"), o("")},
         true,
         false},
        {"authPriv without privKey",
         {o("u"), o("authPriv"), o("SHA"), o("akey1234"), o("AES"), std::nullopt},
         true,
         false},
        {"authNoPriv with both keys",
         {o("u"), o("authNoPriv"), o("SHA"), o("akey1234"), o("AES"), o("pkey1234")},
         true,
         false},
        {"any other level text",
         {o("u"), o("AuthPriv"), o("SHA"), o("akey1234"), o("AES"), o("pkey1234")},
         true,
         false},
        {"no level at all",
         {o("u"), std::nullopt, o("SHA"), o("akey1234"), o("AES"), o("pkey1234")},
         true,
         false},
        {"authPriv with an empty authKey",
         {o("u"), o("authPriv"), o("SHA"), o(""), o("AES"), o("pkey1234")},
         false,
         true},
        {"authNoPriv without authKey",
         {o("u"), o("authNoPriv"), o("SHA"), std::nullopt, o("AES"), o("pkey1234")},
         false,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SnmpV3Credentials cr = _snmp_v3_credentials(c.in);
        EXPECT_EQ(cr.username, c.in.username);
        ASSERT_EQ(cr.auth.has_value(), c.auth);
        ASSERT_EQ(cr.priv.has_value(), c.priv);
        if (c.auth) {
            EXPECT_EQ(*cr.auth, (SnmpV3Secret{*c.in.auth_key, c.in.auth_protocol}));
        }
        if (c.priv) {
            EXPECT_EQ(*cr.priv, (SnmpV3Secret{*c.in.priv_key, c.in.priv_protocol}));
        }
    }
}

TEST(SnmpV3Display, TheDisplayRuleInOrder) {
    struct Case {
        SnmpV3Value value;
        SnmpV3Display want;
    } cases[] = {
        {SnmpV3Octets{"Router1"}, {"OCTET STRING", "Router1"}},
        {SnmpV3Octets{hex("00 1A 2B")}, {"OCTET STRING", "001a2b"}},
        {SnmpV3Octets{""}, {"OCTET STRING", ""}},
        {SnmpV3Octets{"\t"}, {"OCTET STRING", "\t"}},
        {SnmpV3Octets{"a\nb"}, {"OCTET STRING", "610a62"}},
        {true, {"INTEGER", "1"}},
        {false, {"INTEGER", "0"}},
        {SnmpV3Integer{"42"}, {"INTEGER", "42"}},
        {SnmpV3Integer{"-7"}, {"INTEGER", "-7"}},
        {std::string("1.3.6.1.4.1.9"), {"OID", "1.3.6.1.4.1.9"}},
        {std::string("1.3"), {"OID", "1.3"}},
        {std::string("7"), {"TEXT", "7"}},
        {std::string("1.3."), {"TEXT", "1.3."}},
        {std::string(".1.3"), {"TEXT", ".1.3"}},
        {std::string("1.3.a"), {"TEXT", "1.3.a"}},
        {SnmpV3OtherValue{"TimeTicks", "500"}, {"TIMETICKS", "500"}},
        {SnmpV3OtherValue{"IpAddress", "10.0.0.1"}, {"IPADDRESS", "10.0.0.1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want.type + " " + c.want.text);
        EXPECT_EQ(_format_snmp_v3_value(c.value), c.want);
    }
}

TEST(SnmpV3Display, WireValuesBecomeClientValues) {
    struct Case {
        std::uint8_t tag;
        const char* bytes;
        std::optional<SnmpV3Display> want;
    } cases[] = {
        {0x04, "52 6F 75 74 65 72 31", SnmpV3Display{"OCTET STRING", "Router1"}},
        {0x02, "FF FF", SnmpV3Display{"INTEGER", "-1"}},
        {0x02, "01 00 00 00 00 00 00 00 00", SnmpV3Display{"INTEGER", "18446744073709551616"}},
        {0x06, "2B 06 01 04 01 09", SnmpV3Display{"OID", "1.3.6.1.4.1.9"}},
        {0x41, "FF FF FF FF", SnmpV3Display{"COUNTER32", "4294967295"}},
        {0x42, "05", SnmpV3Display{"GAUGE32", "5"}},
        {0x43, "01 F4", SnmpV3Display{"TIMETICKS", "500"}},
        {0x46, "00 FF FF FF FF FF FF FF FF", SnmpV3Display{"COUNTER64", "18446744073709551615"}},
        {0x40, "0A 00 00 01", SnmpV3Display{"IPADDRESS", "10.0.0.1"}},
        {0x05, "", SnmpV3Display{"NULL", ""}},
        {0x80, "", std::nullopt},
        {0x81, "", std::nullopt},
        {0x82, "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        auto v = _snmp_v3_value(c.tag, hex(c.bytes));
        ASSERT_EQ(v.has_value(), c.want.has_value());
        if (v) {
            EXPECT_EQ(_format_snmp_v3_value(*v), *c.want);
        }
    }
}

TEST(SnmpV3Protocols, UsualSpellingsAreKnownAndOthersAreNot) {
    struct Auth {
        const char* name;
        std::optional<SnmpAuthProtocol> want;
    } auths[] = {
        {"MD5", SnmpAuthProtocol::md5},
        {"hmac-md5", SnmpAuthProtocol::md5},
        {"SHA", SnmpAuthProtocol::sha1},
        {"SHA1", SnmpAuthProtocol::sha1},
        {"sha-1", SnmpAuthProtocol::sha1},
        {"usmHMACSHAAuthProtocol", SnmpAuthProtocol::sha1},
        {"SHA-224", SnmpAuthProtocol::sha224},
        {"SHA256", SnmpAuthProtocol::sha256},
        {"SHA-384", SnmpAuthProtocol::sha384},
        {"sha_512", SnmpAuthProtocol::sha512},
        {"", std::nullopt},
        {"SHA3", std::nullopt},
        {"none", std::nullopt},
        {"MD4", std::nullopt},
    };
    for (const auto& a : auths) {
        SCOPED_TRACE(a.name);
        EXPECT_EQ(_snmp_auth_protocol(a.name), a.want);
    }
    struct Priv {
        const char* name;
        std::optional<SnmpPrivProtocol> want;
    } privs[] = {
        {"DES", SnmpPrivProtocol::des},
        {"des-cbc", SnmpPrivProtocol::des},
        {"AES", SnmpPrivProtocol::aes128},
        {"AES128", SnmpPrivProtocol::aes128},
        {"AES-128", SnmpPrivProtocol::aes128},
        {"aes-cfb", SnmpPrivProtocol::aes128},
        {"AES-192", SnmpPrivProtocol::aes192},
        {"AES256", SnmpPrivProtocol::aes256},
        {"3DES", std::nullopt},
        {"AES-512", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& p : privs) {
        SCOPED_TRACE(p.name);
        EXPECT_EQ(_snmp_priv_protocol(p.name), p.want);
    }
}

// The worked examples of the USM's key derivation, pass phrase "maplesyrup".
TEST(SnmpUsmKeys, PublishedVectors) {
    const std::string engine = hex("00 00 00 00 00 00 00 00 00 00 00 02");
    Bytes md5 = _snmp_password_to_key(SnmpAuthProtocol::md5, "maplesyrup");
    EXPECT_EQ(to_hex(md5), "9F AF 32 83 88 4E 92 83 4E BC 98 47 D8 ED D9 63");
    EXPECT_EQ(to_hex(_snmp_localize_key(SnmpAuthProtocol::md5, md5, engine)),
              "52 6F 5E ED 9F CC E2 6F 89 64 C2 93 07 87 D8 2B");
    Bytes sha = _snmp_password_to_key(SnmpAuthProtocol::sha1, "maplesyrup");
    EXPECT_EQ(to_hex(sha), "9F B5 CC 03 81 49 7B 37 93 52 89 39 FF 78 8D 5D 79 14 52 11");
    EXPECT_EQ(to_hex(_snmp_localize_key(SnmpAuthProtocol::sha1, sha, engine)),
              "66 95 FE BC 92 88 E3 62 82 23 5F C7 15 1F 12 84 97 B3 8F 3F");
    EXPECT_THROW(_snmp_password_to_key(SnmpAuthProtocol::sha1, ""), SnmpError);
}

// The remembered keys are the derived ones, asked for twice, and never those of another pass
// phrase, protocol or engine that was asked for before.
TEST(SnmpUsmKeys, RememberedKeysBelongToTheirPassPhraseProtocolAndEngine) {
    const std::string engine = hex("00 00 00 00 00 00 00 00 00 00 00 02");
    const std::string other_engine = hex("80 00 1f 88 04 74 61 6d 76 69 6b");
    const std::string md5_vector = "52 6F 5E ED 9F CC E2 6F 89 64 C2 93 07 87 D8 2B";
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(to_hex(_snmp_localized_key_cached(SnmpAuthProtocol::md5, "maplesyrup", engine)),
                  md5_vector);
        EXPECT_EQ(to_hex(_snmp_localized_key_cached(SnmpAuthProtocol::sha1, "maplesyrup", engine)),
                  "66 95 FE BC 92 88 E3 62 82 23 5F C7 15 1F 12 84 97 B3 8F 3F");
        for (const auto& [pass, eng] : {std::pair<std::string, std::string>{"maplesyrupX", engine},
                                        {"maplesyru", engine},
                                        {"maplesyrup", other_engine}}) {
            Bytes expected = _snmp_localize_key(SnmpAuthProtocol::md5,
                                                _snmp_password_to_key(SnmpAuthProtocol::md5, pass), eng);
            EXPECT_EQ(_snmp_localized_key_cached(SnmpAuthProtocol::md5, pass, eng), expected) << pass;
            EXPECT_NE(to_hex(expected), md5_vector);
        }
    }
}

TEST(SnmpUsmCiphers, RoundTripAndSaltsDiffer) {
    const Bytes key = _snmp_localize_key(
        SnmpAuthProtocol::sha1, _snmp_password_to_key(SnmpAuthProtocol::sha1, "privpass1"), "engine-1");
    const std::string plain = "a scoped PDU of some length, not a block multiple";
    for (auto p : {SnmpPrivProtocol::des, SnmpPrivProtocol::aes128, SnmpPrivProtocol::aes192,
                   SnmpPrivProtocol::aes256}) {
        SCOPED_TRACE(static_cast<int>(p));
        Bytes k = _snmp_priv_key(SnmpAuthProtocol::sha1, p, key);
        SnmpEncrypted a = _snmp_encrypt(p, k, 7, 1234, plain);
        SnmpEncrypted b = _snmp_encrypt(p, k, 7, 1234, plain);
        EXPECT_NE(a.priv_params, b.priv_params);
        EXPECT_NE(a.ciphertext, b.ciphertext);
        Bytes back = _snmp_decrypt(p, k, 7, 1234, a.priv_params, a.ciphertext);
        EXPECT_EQ(back.substr(0, plain.size()), plain);
        EXPECT_THROW(_snmp_decrypt(p, k, 7, 1234, "short", a.ciphertext), SnmpError);
    }
    EXPECT_THROW(_snmp_decrypt(SnmpPrivProtocol::des,
                               _snmp_priv_key(SnmpAuthProtocol::sha1, SnmpPrivProtocol::des, key), 0, 0,
                               "12345678", "not8x"),
                 SnmpError);
}

SnmpV3Keys keys_for(SnmpAuthProtocol a, std::optional<SnmpPrivProtocol> p, const std::string& engine) {
    SnmpV3Keys k;
    k.user = "operator";
    k.engine_id = engine;
    k.auth = a;
    k.auth_key = _snmp_localize_key(a, _snmp_password_to_key(a, "authpass1"), engine);
    k.priv = p;
    if (p)
        k.priv_key =
            _snmp_priv_key(a, *p, _snmp_localize_key(a, _snmp_password_to_key(a, "privpass1"), engine));
    return k;
}

TEST(SnmpV3Message, SignedAndEncryptedRequestsReadBack) {
    const std::string engine = hex("80 00 1F 88 04 74 65 73 74");
    const std::vector<std::string> oids{"1.3.6.1.2.1.1.5.0", "1.3.6.1.2.1.1.3.0"};
    for (auto [a, p] : std::vector<std::pair<SnmpAuthProtocol, std::optional<SnmpPrivProtocol>>>{
             {SnmpAuthProtocol::md5, SnmpPrivProtocol::des},
             {SnmpAuthProtocol::sha1, SnmpPrivProtocol::aes128},
             {SnmpAuthProtocol::sha512, SnmpPrivProtocol::aes256},
             {SnmpAuthProtocol::sha256, std::nullopt}}) {
        SCOPED_TRACE(static_cast<int>(a));
        SnmpV3Keys k = keys_for(a, p, engine);
        Bytes msg =
            _snmp_v3_build_request(4242, SNMP_PDU_GET_REQUEST, 77, oids, {engine, 3, 1000}, k.user, &k);
        SnmpV3Received r = _snmp_v3_process_incoming(msg, &k);
        EXPECT_TRUE(r.authenticated);
        EXPECT_EQ(r.envelope.msg_id, 4242);
        EXPECT_EQ(r.envelope.boots, 3);
        EXPECT_EQ(r.envelope.time, 1000);
        EXPECT_EQ(r.envelope.auth_params.size(), _snmp_auth_mac_length(a));
        EXPECT_EQ(r.pdu.request_id, 77);
        ASSERT_EQ(r.pdu.varbinds.size(), 2u);
        EXPECT_EQ(r.pdu.varbinds[1].oid, oids[1]);
        EXPECT_EQ(r.pdu.varbinds[1].tag, SNMP_TAG_NULL);
        // Someone else's key, or none at all, never passes for ours.
        SnmpV3Keys other = k;
        other.auth_key[0] ^= 1;
        EXPECT_THROW(_snmp_v3_process_incoming(msg, &other), SnmpError);
        EXPECT_THROW(_snmp_v3_process_incoming(msg, nullptr), SnmpError);
    }
}

TEST(SnmpV3Message, NoFlippedOrCutMessageIsBelieved) {
    const std::string engine = "engine-x";
    SnmpV3Keys k = keys_for(SnmpAuthProtocol::sha1, SnmpPrivProtocol::aes128, engine);
    const Bytes msg = _snmp_v3_build_request(9, SNMP_PDU_GET_REQUEST, 10, {"1.3.6.1.2.1.1.1.0"},
                                             {engine, 1, 2}, k.user, &k);
    for (std::size_t i = 0; i < msg.size(); ++i) {
        for (unsigned char bit : {0x01, 0x80}) {
            Bytes bad = msg;
            bad[i] = static_cast<char>(bad[i] ^ bit);
            try {
                EXPECT_FALSE(_snmp_v3_process_incoming(bad, &k).authenticated) << "byte " << i;
            } catch (const SnmpError&) {
            }
        }
    }
    for (std::size_t n = 0; n < msg.size(); ++n)
        EXPECT_THROW(_snmp_v3_process_incoming(std::string_view(msg).substr(0, n), &k), SnmpError) << n;
}

TEST(SnmpV3Message, MsgIdIsReadFromTheHeadAloneAndOnlyTheDevicesOwnReplyPasses) {
    const std::string engine = "engine-y";
    SnmpV3Keys k = keys_for(SnmpAuthProtocol::sha1, SnmpPrivProtocol::aes128, engine);
    const Bytes signed_msg = _snmp_v3_build_request(2147483647, SNMP_PDU_GET_RESPONSE, 10,
                                                    {"1.3.6.1.2.1.1.1.0"}, {engine, 1, 2}, k.user, &k);
    const Bytes probe = _snmp_v3_build_request(300, SNMP_PDU_GET_REQUEST, 6, {}, {}, {}, nullptr);
    // The same head with a scopedPDU that does not parse (a varbind name no codec accepts).
    Bytes broken_body = signed_msg;
    broken_body.replace(broken_body.size() - 4, 4, "\x06\x02\xFF\xFF");
    struct Case {
        const char* what;
        std::string datagram;
        std::optional<std::int64_t> msg_id;
    } cases[] = {
        {"signed and encrypted", signed_msg, 2147483647},
        {"discovery probe", probe, 300},
        {"broken behind the head", broken_body, 2147483647},
        {"v2c message",
         hex("30 26 02 01 01 04 06 70 75 62 6C 69 63 A0 19 02 01 01 02 01 00 02 01 00 30 0E 30 0C "
             "06 08 2B 06 01 02 01 01 03 00 05 00"),
         std::nullopt},
        {"cut in the msgID", probe.substr(0, 9), std::nullopt},
        {"not a sequence",
         "\x04\x02"
         "ab",
         std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(_snmp_v3_peek_msg_id(c.datagram), c.msg_id) << c.what;

    const Ipv4Endpoint device{0x7F000001, 161};
    EXPECT_TRUE(_snmp_v3_may_be_reply(device, device, probe, 300));
    EXPECT_FALSE(_snmp_v3_may_be_reply({0x7F000001, 162}, device, probe, 300)) << "another port";
    EXPECT_FALSE(_snmp_v3_may_be_reply({0x7F000002, 161}, device, probe, 300)) << "another address";
    EXPECT_FALSE(_snmp_v3_may_be_reply(device, device, probe, 301)) << "another request";
    EXPECT_FALSE(_snmp_v3_may_be_reply(device, device, "\x30\x84\xff\xff\xff\xff", 300)) << "garbage";
}

TEST(SnmpV3Message, DiscoveryProbeIsPlainAndEmpty) {
    Bytes probe = _snmp_v3_build_request(5, SNMP_PDU_GET_REQUEST, 6, {}, {}, {}, nullptr);
    SnmpV3Received r = _snmp_v3_process_incoming(probe, nullptr);
    EXPECT_FALSE(r.authenticated);
    EXPECT_EQ(r.envelope.flags, SNMP_V3_FLAG_REPORTABLE);
    EXPECT_TRUE(r.envelope.engine_id.empty());
    EXPECT_TRUE(r.envelope.user.empty());
    EXPECT_TRUE(r.pdu.varbinds.empty());
    // snmpd's unknown-engine report: engine id, boots and time in the clear.
    const Bytes report =
        hex("30 72 02 01 03 30 11 02 04 0b 03 43 2a 02 03 00 ff e3 04 01 00 02 01 03 04 22 30 20 04 11 80 00 "
            "1f 88 80 "
            "e6 c4 e9 10 78 1e 21 6b 00 00 00 00 02 01 01 02 02 01 3f 04 00 04 00 04 00 30 36 04 11 80 00 1f "
            "88 80 e6 "
            "c4 e9 10 78 1e 21 6b 00 00 00 00 04 00 a8 1f 02 04 67 d8 0d c0 02 01 00 02 01 00 30 11 30 0f 06 "
            "0a 2b 06 "
            "01 06 03 0f 01 01 04 00 41 01 04");
    SnmpV3Received rep = _snmp_v3_process_incoming(report, nullptr);
    EXPECT_EQ(rep.envelope.msg_id, 0x0b03432a);
    EXPECT_EQ(to_hex(rep.envelope.engine_id), "80 00 1F 88 80 E6 C4 E9 10 78 1E 21 6B 00 00 00 00");
    EXPECT_EQ(rep.envelope.boots, 1);
    EXPECT_EQ(rep.envelope.time, 319);
    EXPECT_EQ(rep.pdu.type, SNMP_PDU_REPORT);
    ASSERT_EQ(rep.pdu.varbinds.size(), 1u);
    EXPECT_EQ(rep.pdu.varbinds[0].oid, SNMP_USM_UNKNOWN_ENGINE_IDS);
}

std::string captured(const char* name) {
    std::ifstream in(std::string(TAMVIK_SOURCE_DIR "/fuzz/corpus/snmp_v3/") + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Datagrams of snmpget -v3 and snmpd, recorded once: their HMACs and ciphertexts must come out
// right under keys we derive ourselves.
TEST(SnmpV3Message, NetSnmpTrafficVerifiesAndDecrypts) {
    struct Case {
        const char* prefix;
        const char* user;
        SnmpAuthProtocol auth;
        SnmpPrivProtocol priv;
        const char* auth_pass;
        const char* priv_pass;
    } cases[] = {
        {"snmpd_shaaes_", "shaaes", SnmpAuthProtocol::sha1, SnmpPrivProtocol::aes128, "shaaespass",
         "shaaespriv"},
        {"snmpd_md5des_", "md5des", SnmpAuthProtocol::md5, SnmpPrivProtocol::des, "md5despass", "md5despriv"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user);
        const std::string request = captured((std::string(c.prefix) + "03_req").c_str());
        const std::string response = captured((std::string(c.prefix) + "04_rsp").c_str());
        ASSERT_FALSE(response.empty());
        SnmpV3Keys k;
        k.user = c.user;
        k.engine_id = _snmp_v3_parse_envelope(response).engine_id;
        k.auth = c.auth;
        k.auth_key = _snmp_localize_key(c.auth, _snmp_password_to_key(c.auth, c.auth_pass), k.engine_id);
        k.priv = c.priv;
        k.priv_key = _snmp_priv_key(
            c.auth, c.priv,
            _snmp_localize_key(c.auth, _snmp_password_to_key(c.auth, c.priv_pass), k.engine_id));

        SnmpV3Received req = _snmp_v3_process_incoming(request, &k);
        EXPECT_TRUE(req.authenticated);
        EXPECT_EQ(req.pdu.type, SNMP_PDU_GET_REQUEST);

        SnmpV3Received rsp = _snmp_v3_process_incoming(response, &k);
        EXPECT_TRUE(rsp.authenticated);
        EXPECT_EQ(rsp.envelope.msg_id, req.envelope.msg_id);
        EXPECT_EQ(rsp.pdu.type, SNMP_PDU_GET_RESPONSE);
        EXPECT_EQ(rsp.pdu.request_id, req.pdu.request_id);
        ASSERT_EQ(rsp.pdu.varbinds.size(), 2u);
        EXPECT_EQ(rsp.pdu.varbinds[0],
                  (SnmpV3Varbind{"1.3.6.1.2.1.1.5.0", SNMP_TAG_OCTET_STRING, "v3-peer"}));
        EXPECT_EQ(rsp.pdu.varbinds[1].tag, SNMP_TAG_TIMETICKS);

        SnmpV3Keys wrong = k;
        wrong.priv_key[3] ^= 0x40;
        EXPECT_THROW(_snmp_v3_process_incoming(response, &wrong), SnmpError);
    }
    // What snmpd says to a wrong authentication key: an unauthenticated wrongDigests report.
    SnmpV3Received report = _snmp_v3_process_incoming(captured("snmpd_shaaes_wrong_04_rsp"), nullptr);
    EXPECT_FALSE(report.authenticated);
    EXPECT_EQ(report.pdu.type, SNMP_PDU_REPORT);
    ASSERT_EQ(report.pdu.varbinds.size(), 1u);
    EXPECT_EQ(report.pdu.varbinds[0].oid, SNMP_USM_WRONG_DIGESTS);
}

}  // namespace
}  // namespace tamvik::snmp
