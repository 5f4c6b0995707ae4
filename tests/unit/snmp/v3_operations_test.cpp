// check_snmp_v3, fetch_snmp_metric_values_v3 and snmp_walk_v3 against Debian's snmpd with
// SNMPv3 users, net-snmp's snmpget/snmpwalk as the oracle for values, and a bound port that
// never answers.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <thread>

#include "snmp/snmp_usm.h"
#include "snmp/snmp_v3.h"
#include "snmp/snmp_v3_message.h"
#include "snmpd_v3_peer.h"

namespace tamvik::snmp {
namespace {

using peers::Clock;
using peers::seconds_since;
using peers::V3User;

const char* const LOCALHOST = "127.0.0.1";
const std::string SYS_NAME_OID = "1.3.6.1.2.1.1.5.0";

const V3User SHA_AES{"shaaes", "SHA", "shaaes-auth-pass", "AES", "shaaes-priv-pass"};
const V3User MD5_DES{"md5des", "MD5", "md5des-auth-pass", "DES", "md5des-priv-pass"};
const V3User AUTH_ONLY{"authonly", "SHA", "authonly-pass", "", ""};
const V3User NO_AUTH{"noauth", "", "", "", ""};
const V3User SHA512_AES256{"sha512aes256", "SHA-512", "sha512-auth-pass", "AES-256", "sha512-priv-pass"};
const V3User MD5_AES192{"md5aes192", "MD5", "md5aes192-auth-pass", "AES-192", "md5aes192-priv-pass"};

SnmpV3Inputs inputs_of(const V3User& u) {
    SnmpV3Inputs in;
    in.username = u.name;
    in.security_level = u.security_level();
    if (!u.auth_protocol.empty()) {
        in.auth_protocol = u.auth_protocol;
        in.auth_key = u.auth_pass;
    }
    if (!u.priv_protocol.empty()) {
        in.priv_protocol = u.priv_protocol;
        in.priv_key = u.priv_pass;
    }
    return in;
}

// snmpget/snmpwalk -On -Oe -Ot lines as (OID, display text), none for an exception value.
std::vector<std::pair<std::string, std::optional<std::string>>> parse_tool(const std::string& out) {
    std::vector<std::pair<std::string, std::optional<std::string>>> rows;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        auto eq = line.find(" = ");
        if (line.empty() || line[0] != '.' || eq == std::string::npos) continue;
        std::string oid = line.substr(1, eq - 1), rest = line.substr(eq + 3);
        auto colon = rest.find(": ");
        if (rest == "\"\"") {
            rows.emplace_back(oid, "");
        } else if (rest.rfind("No ", 0) == 0) {
            rows.emplace_back(oid, std::nullopt);  // No Such Object / Instance, no more variables
        } else if (colon == std::string::npos) {
            rows.emplace_back(oid, rest);  // -Ot prints time ticks bare
        } else {
            std::string type = rest.substr(0, colon), value = rest.substr(colon + 2);
            if (type == "STRING" && value.size() >= 2) value = value.substr(1, value.size() - 2);
            if (type == "OID" && !value.empty() && value[0] == '.') value.erase(0, 1);
            rows.emplace_back(oid, value);
        }
    }
    return rows;
}

class SnmpV3Peer : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        peer_ = new peers::SnmpdV3Peer({SHA_AES, MD5_DES, AUTH_ONLY, NO_AUTH, SHA512_AES256, MD5_AES192});
    }
    static void TearDownTestSuite() {
        delete peer_;
        peer_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(peer_->ready()) << "snmpd with SNMPv3 users did not start"; }

    static peers::SnmpdV3Peer* peer_;
};
peers::SnmpdV3Peer* SnmpV3Peer::peer_ = nullptr;

TEST_F(SnmpV3Peer, CheckUpOrDownByUserLevelKeyAndProtocolName) {
    auto with = [](V3User u, auto edit) {
        SnmpV3Inputs in = inputs_of(u);
        edit(in);
        return in;
    };
    struct Case {
        const char* name;
        SnmpV3Inputs in;
        bool up;
    } cases[] = {
        {"SHA + AES", inputs_of(SHA_AES), true},
        {"MD5 + DES", inputs_of(MD5_DES), true},
        {"SHA-512 + AES-256", inputs_of(SHA512_AES256), true},
        {"MD5 + AES-192, key extended", inputs_of(MD5_AES192), true},
        {"authNoPriv", inputs_of(AUTH_ONLY), true},
        {"noAuthNoPriv", inputs_of(NO_AUTH), true},
        {"alternative spellings SHA1 / AES128",
         with(SHA_AES, [](auto& in) { in.auth_protocol = "SHA1", in.priv_protocol = "AES128"; }), true},
        {"alternative spellings sha-1 / aes-128",
         with(SHA_AES, [](auto& in) { in.auth_protocol = "sha-1", in.priv_protocol = "aes-128"; }), true},
        {"SHA-512 as sha512, AES-256 as AES256",
         with(SHA512_AES256, [](auto& in) { in.auth_protocol = "sha512", in.priv_protocol = "AES256"; }),
         true},
        {"noAuthNoPriv user with an auth key sent along",
         with(NO_AUTH, [](auto& in) { in.auth_key = "ignored-key", in.auth_protocol = "SHA"; }), true},
        {"authPriv with an empty privKey is authentication only",
         with(AUTH_ONLY,
              [](auto& in) { in.security_level = "authPriv", in.priv_key = "", in.priv_protocol = "AES"; }),
         true},
        {"authPriv with a privKey really encrypts (the user has no privacy key)",
         with(AUTH_ONLY,
              [](auto& in) {
                  in.security_level = "authPriv", in.priv_key = "some-priv-key", in.priv_protocol = "AES";
              }),
         false},
        {"wrong authentication key", with(SHA_AES, [](auto& in) { in.auth_key = "not-the-auth-pass"; }),
         false},
        {"wrong privacy key", with(SHA_AES, [](auto& in) { in.priv_key = "not-the-priv-pass"; }), false},
        {"wrong authentication protocol", with(SHA_AES, [](auto& in) { in.auth_protocol = "MD5"; }), false},
        {"wrong privacy protocol", with(SHA_AES, [](auto& in) { in.priv_protocol = "DES"; }), false},
        {"unknown authentication protocol name",
         with(SHA_AES, [](auto& in) { in.auth_protocol = "SHA3-256"; }), false},
        {"unknown privacy protocol name", with(SHA_AES, [](auto& in) { in.priv_protocol = "3DES"; }), false},
        {"unknown user", with(SHA_AES, [](auto& in) { in.username = "nobody"; }), false},
        {"no user name", with(SHA_AES, [](auto& in) { in.username.reset(); }), false},
        // snmpd answers with authorizationError: an answer all the same.
        {"authNoPriv user at noAuthNoPriv",
         with(AUTH_ONLY, [](auto& in) { in.security_level = "noAuthNoPriv"; }), true},
        {"inputs as given", inputs_of(SHA_AES), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto start = Clock::now();
        auto r = check_snmp_v3(LOCALHOST, peer_->port(), c.in, std::nullopt);
        double wall_ms = seconds_since(start) * 1000;
        EXPECT_EQ(r.up, c.up);
        EXPECT_EQ(r.elapsed_ms.has_value(), c.up);
        if (r.up) {
            EXPECT_GT(*r.elapsed_ms, 0);
            EXPECT_LE(*r.elapsed_ms, wall_ms);
        }
        EXPECT_LT(wall_ms, 3500);
    }
}

TEST_F(SnmpV3Peer, AnyAnswerIsUpAndAnOidThatCannotBeSentIsDown) {
    const auto in = inputs_of(SHA_AES);
    EXPECT_TRUE(check_snmp_v3(LOCALHOST, peer_->port(), in, "1.3.6.1.2.1.1.99.0").up);  // noSuchObject
    EXPECT_TRUE(check_snmp_v3(LOCALHOST, peer_->port(), in, SYS_NAME_OID).up);
    EXPECT_FALSE(check_snmp_v3(LOCALHOST, peer_->port(), in, "1.3.x").up);
    EXPECT_FALSE(check_snmp_v3("host.invalid", peer_->port(), in, std::nullopt).up);
}

// The library this replaces kept a good session's user and key and then accepted a wrong key;
// every call here starts from nothing.
TEST_F(SnmpV3Peer, WrongKeyRefusedRightAfterAGoodSession) {
    SnmpV3Inputs good = inputs_of(SHA_AES), bad_auth = good, bad_priv = good;
    bad_auth.auth_key = "not-the-auth-pass";
    bad_priv.priv_key = "not-the-priv-pass";
    for (int round = 0; round < 2; ++round) {
        EXPECT_TRUE(check_snmp_v3(LOCALHOST, peer_->port(), good, std::nullopt).up);
        EXPECT_FALSE(check_snmp_v3(LOCALHOST, peer_->port(), bad_auth, std::nullopt).up);
        EXPECT_EQ(fetch_snmp_metric_values_v3(LOCALHOST, peer_->port(), bad_auth, {SYS_NAME_OID}),
                  (std::vector<MetricValue>{{SYS_NAME_OID, std::nullopt}}));
        EXPECT_TRUE(snmp_walk_v3(LOCALHOST, peer_->port(), bad_auth, "1.3.6.1.2.1.1").empty());
        // snmpd drops what it cannot decrypt, so this one waits out its (shortened) time-out.
        EXPECT_FALSE(check_snmp_v3(LOCALHOST, peer_->port(), bad_priv, std::nullopt, 1.0).up);
    }
}

TEST_F(SnmpV3Peer, MetricFetchMatchesSnmpgetByPosition) {
    // Deliberately not in MIB order, with a duplicate and an OID the device lacks.
    const std::vector<std::string> oids{SYS_NAME_OID,         "1.3.6.1.2.1.1.7.0", "1.3.6.1.2.1.1.2.0",
                                        "1.3.6.1.2.1.1.99.0", "1.3.6.1.2.1.1.4.0", SYS_NAME_OID};
    for (const V3User& u : {SHA_AES, MD5_DES, NO_AUTH, SHA512_AES256}) {
        SCOPED_TRACE(u.name);
        auto got = fetch_snmp_metric_values_v3(LOCALHOST, peer_->port(), inputs_of(u), oids);
        auto oracle = parse_tool(peer_->tool("snmpget", u, {"-Oe", "-Ot"}, oids).out);
        ASSERT_EQ(oracle.size(), oids.size());
        ASSERT_EQ(got.size(), oids.size());
        for (std::size_t i = 0; i < oids.size(); ++i) {
            EXPECT_EQ(got[i].oid, oids[i]);
            EXPECT_EQ(got[i].value, oracle[i].second) << oids[i];
        }
        EXPECT_EQ(got[0].value, peers::SnmpdV3Peer::SYS_NAME);
        EXPECT_EQ(got[3].value, std::nullopt);
    }
}

TEST_F(SnmpV3Peer, WalkMatchesSnmpwalk) {
    for (const V3User& u : {SHA_AES, MD5_DES, AUTH_ONLY}) {
        SCOPED_TRACE(u.name);
        auto rows = snmp_walk_v3(LOCALHOST, peer_->port(), inputs_of(u), "1.3.6.1.2.1.1");
        auto oracle = parse_tool(peer_->tool("snmpwalk", u, {"-Oe", "-Ot"}, {"1.3.6.1.2.1.1"}).out);
        ASSERT_EQ(rows.size(), oracle.size());
        ASSERT_GT(rows.size(), 7u);
        for (std::size_t i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(rows[i].oid, oracle[i].first);
            if (rows[i].oid != "1.3.6.1.2.1.1.3.0") {
                EXPECT_EQ(rows[i].value, oracle[i].second) << rows[i].oid;
            }
        }
        std::map<std::string, WalkRow> by_oid;
        for (const auto& r : rows)
            by_oid[r.oid] = r;
        EXPECT_EQ(by_oid["1.3.6.1.2.1.1.5.0"], (WalkRow{"1.3.6.1.2.1.1.5.0", "OCTET STRING", "v3-peer"}));
        EXPECT_EQ(by_oid["1.3.6.1.2.1.1.7.0"], (WalkRow{"1.3.6.1.2.1.1.7.0", "INTEGER", "72"}));
        EXPECT_EQ(by_oid["1.3.6.1.2.1.1.2.0"].type, "OID");
        EXPECT_EQ(by_oid["1.3.6.1.2.1.1.3.0"].type, "TIMETICKS");
    }
}

TEST_F(SnmpV3Peer, WalkStopsAtFourHundredRowsInMibOrder) {
    auto rows = snmp_walk_v3(LOCALHOST, peer_->port(), inputs_of(SHA_AES), "1.3.6.1");
    // The whole tree has thousands of rows, one per process and connection of the machine:
    // 50 at a time keeps the oracle within its time limit on a loaded machine.
    auto oracle = parse_tool(peer_->tool("snmpbulkwalk", SHA_AES, {"-Oe", "-Ot", "-Cr50"}, {"1.3.6.1"}).out);
    ASSERT_GT(oracle.size(), SNMP_WALK_MAX_RESULTS);
    ASSERT_EQ(rows.size(), SNMP_WALK_MAX_RESULTS);
    for (std::size_t i = 0; i < rows.size(); ++i)
        ASSERT_EQ(rows[i].oid, oracle[i].first) << i;
}

// Passes datagrams to snmpd and back, one request at a time.
std::vector<peers::Send> relay(std::uint16_t port, const std::string& request) {
    int fd = peers::bound_udp_socket(nullptr);
    if (fd < 0) return {};
    sockaddr_in to = peers::loopback(port);
    ::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    std::vector<peers::Send> out;
    pollfd p{fd, POLLIN, 0};
    char buf[65536];
    if (::poll(&p, 1, 1000) == 1) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) out.push_back({std::string(buf, static_cast<std::size_t>(n))});
    }
    ::close(fd);
    return out;
}

// The device stops answering in the middle of the walk: what was gathered is dropped.
TEST_F(SnmpV3Peer, WalkThatFailsHalfwayGivesNoRows) {
    const std::uint16_t target = peer_->port();
    peers::ScriptedResponder proxy([target](const std::string& request, int index) {
        return index < 40 ? relay(target, request) : std::vector<peers::Send>{};
    });
    ASSERT_TRUE(proxy.ready());
    auto start = Clock::now();
    EXPECT_TRUE(snmp_walk_v3(LOCALHOST, proxy.port(), inputs_of(SHA_AES), "1.3.6.1").empty());
    EXPECT_LT(seconds_since(start), 5.0);
    EXPECT_GE(proxy.requests().size(), 40u);
}

TEST_F(SnmpV3Peer, WalkOutsideTheTreeOrOfALeafIsEmpty) {
    EXPECT_TRUE(snmp_walk_v3(LOCALHOST, peer_->port(), inputs_of(SHA_AES), "1.3.6.1.2.1.1.5.0").empty());
    EXPECT_TRUE(snmp_walk_v3(LOCALHOST, peer_->port(), inputs_of(SHA_AES), "1.3.6.1.99").empty());
    EXPECT_TRUE(snmp_walk_v3(LOCALHOST, peer_->port(), inputs_of(SHA_AES), "not-an-oid").empty());
}

// The keys of the scripted engines below; their user and pass phrases are fake_inputs().
SnmpV3Keys fake_keys() {
    SnmpV3Keys k;
    k.user = "fake-user";
    k.engine_id = "fake-engine";
    k.auth = SnmpAuthProtocol::sha1;
    k.auth_key = _snmp_localize_key(
        SnmpAuthProtocol::sha1, _snmp_password_to_key(SnmpAuthProtocol::sha1, "fake-auth-pass"), k.engine_id);
    k.priv = SnmpPrivProtocol::aes128;
    k.priv_key = _snmp_priv_key(
        SnmpAuthProtocol::sha1, SnmpPrivProtocol::aes128,
        _snmp_localize_key(SnmpAuthProtocol::sha1,
                           _snmp_password_to_key(SnmpAuthProtocol::sha1, "fake-priv-pass"), k.engine_id));
    return k;
}

SnmpV3Inputs fake_inputs() {
    return {"fake-user", "authPriv", "SHA", "fake-auth-pass", "AES", "fake-priv-pass"};
}

// A scripted engine built from our own message code: it answers discovery, then a
// notInTimeWindow report (authenticated or not), then, if the retry is in its window, a
// Response. snmpd cannot be made to leave the window on demand.
class TimeWindowEngine {
  public:
    static constexpr std::uint32_t BOOTS = 6, TIME = 50000;

    explicit TimeWindowEngine(bool authenticated_report, bool keep_reporting)
        : keys_(fake_keys()),
          responder_([this, authenticated_report, keep_reporting](const std::string& request, int index) {
              return answer(request, index, authenticated_report, keep_reporting);
          }) {}
    std::uint16_t port() const { return responder_.port(); }
    std::vector<std::string> requests() const { return responder_.requests(); }

  private:
    std::vector<peers::Send> answer(const std::string& request, int index, bool authenticated_report,
                                    bool keep_reporting) {
        SnmpV3Envelope env;
        try {
            env = _snmp_v3_parse_envelope(request);
        } catch (const SnmpError&) {
            return {};
        }
        if (index == 0)  // discovery: the engine id, with a clock far from the real one
            return {{_snmp_v3_build_request(env.msg_id, SNMP_PDU_REPORT, 0,
                                            {std::string(SNMP_USM_UNKNOWN_ENGINE_IDS)},
                                            {keys_.engine_id, 1, 7}, {}, nullptr)}};
        SnmpV3Received r;
        try {
            r = _snmp_v3_process_incoming(request, &keys_);
        } catch (const SnmpError&) {
            return {};
        }
        const bool in_window = env.boots == BOOTS && env.time >= TIME && env.time <= TIME + 150;
        if (!in_window || keep_reporting) {
            SnmpV3Keys auth_only = keys_;
            auth_only.priv.reset();
            return {{_snmp_v3_build_request(
                env.msg_id, SNMP_PDU_REPORT, r.pdu.request_id, {std::string(SNMP_USM_NOT_IN_TIME_WINDOWS)},
                {keys_.engine_id, BOOTS, TIME}, keys_.user, authenticated_report ? &auth_only : nullptr)}};
        }
        return {{_snmp_v3_build_request(env.msg_id, SNMP_PDU_GET_RESPONSE, r.pdu.request_id, {SYS_NAME_OID},
                                        {keys_.engine_id, BOOTS, TIME}, keys_.user, &keys_)}};
    }

    SnmpV3Keys keys_;
    peers::ScriptedResponder responder_;
};

TEST(SnmpV3TimeWindow, AuthenticatedReportResynchronisesAndRetriesOnce) {
    TimeWindowEngine engine(/*authenticated_report=*/true, /*keep_reporting=*/false);
    auto r = check_snmp_v3(LOCALHOST, engine.port(), fake_inputs(), std::nullopt);
    EXPECT_TRUE(r.up);
    auto requests = engine.requests();
    ASSERT_EQ(requests.size(), 3u);
    auto first = _snmp_v3_parse_envelope(requests[1]), retry = _snmp_v3_parse_envelope(requests[2]);
    EXPECT_EQ(first.boots, 1);
    EXPECT_EQ(retry.boots, TimeWindowEngine::BOOTS);
    EXPECT_GE(retry.time, TimeWindowEngine::TIME);
    EXPECT_NE(first.msg_id, retry.msg_id);
    EXPECT_EQ(retry.flags, SNMP_V3_FLAG_AUTH | SNMP_V3_FLAG_PRIV | SNMP_V3_FLAG_REPORTABLE);
}

TEST(SnmpV3TimeWindow, OnlyOneRetryAndNeverOnAnUnauthenticatedReport) {
    for (bool authenticated : {true, false}) {
        SCOPED_TRACE(authenticated);
        TimeWindowEngine engine(authenticated, /*keep_reporting=*/true);
        auto start = Clock::now();
        EXPECT_FALSE(check_snmp_v3(LOCALHOST, engine.port(), fake_inputs(), std::nullopt).up);
        EXPECT_LT(seconds_since(start), 1.0);  // a report ends the call; it does not wait for more
        EXPECT_EQ(engine.requests().size(), authenticated ? 3u : 2u);
    }
}

// Garbage, a forged Response (right msgID, wrong HMAC) and a downgraded one (no HMAC at all)
// arrive before the genuine reply; none of them is believed, and none ends the wait.
TEST(SnmpV3Hostile, ForgedAndBrokenRepliesAreIgnored) {
    const SnmpV3Keys keys = fake_keys();
    for (bool genuine : {true, false}) {
        SCOPED_TRACE(genuine);
        peers::ScriptedResponder responder([&](const std::string& request,
                                               int index) -> std::vector<peers::Send> {
            SnmpV3Envelope env;
            try {
                env = _snmp_v3_parse_envelope(request);
            } catch (const SnmpError&) {
                return {};
            }
            const SnmpV3EngineView view{keys.engine_id, 3, 300};
            if (index == 0)
                return {
                    {"\x30\x84\xff\xff\xff\xff"},
                    {_snmp_v3_build_request(env.msg_id, SNMP_PDU_REPORT, 0,
                                            {std::string(SNMP_USM_UNKNOWN_ENGINE_IDS)}, view, {}, nullptr)}};
            const auto request_id = _snmp_v3_process_incoming(request, &keys).pdu.request_id;
            SnmpV3Keys forger = keys;
            forger.auth_key[0] ^= 1;
            Bytes good = _snmp_v3_build_request(env.msg_id, SNMP_PDU_GET_RESPONSE, request_id, {SYS_NAME_OID},
                                                view, keys.user, &keys);
            std::vector<peers::Send> out{
                {good.substr(0, good.size() / 2)},
                {_snmp_v3_build_request(env.msg_id, SNMP_PDU_GET_RESPONSE, request_id, {SYS_NAME_OID}, view,
                                        keys.user, &forger)},
                {_snmp_v3_build_request(env.msg_id, SNMP_PDU_GET_RESPONSE, request_id, {SYS_NAME_OID}, view,
                                        keys.user, nullptr)},
            };
            if (genuine) out.push_back({good});
            return out;
        });
        ASSERT_TRUE(responder.ready());
        auto r = check_snmp_v3(LOCALHOST, responder.port(), fake_inputs(), std::nullopt, 1.0);
        EXPECT_EQ(r.up, genuine);
        EXPECT_EQ(
            fetch_snmp_metric_values_v3(LOCALHOST, responder.port(), fake_inputs(), {SYS_NAME_OID}, 1.0),
            (std::vector<MetricValue>{
                {SYS_NAME_OID, genuine ? std::optional<std::string>("") : std::nullopt}}));
    }
}

// A discovery answer naming another engine and a plain "unknown user" report arrive first, with
// the right msgID but from another port; each would end or spoil the call if it were read. Only
// datagrams from the device's own address and port are.
TEST(SnmpV3Hostile, RepliesFromAnotherPortAreNeverRead) {
    const SnmpV3Keys keys = fake_keys();
    for (bool genuine_from_device : {true, false}) {
        SCOPED_TRACE(genuine_from_device);
        peers::ScriptedResponder responder([&](const std::string& request,
                                               int index) -> std::vector<peers::Send> {
            SnmpV3Envelope env;
            try {
                env = _snmp_v3_parse_envelope(request);
            } catch (const SnmpError&) {
                return {};
            }
            const SnmpV3EngineView view{keys.engine_id, 3, 300};
            if (index == 0)
                return {
                    {_snmp_v3_build_request(env.msg_id, SNMP_PDU_REPORT, 0,
                                            {std::string(SNMP_USM_UNKNOWN_ENGINE_IDS)},
                                            {"another-engine", 9, 9}, {}, nullptr),
                     true},
                    {_snmp_v3_build_request(env.msg_id, SNMP_PDU_REPORT, 0,
                                            {std::string(SNMP_USM_UNKNOWN_ENGINE_IDS)}, view, {}, nullptr),
                     !genuine_from_device, 0.05}};
            std::int64_t request_id = 0;
            try {
                request_id = _snmp_v3_process_incoming(request, &keys).pdu.request_id;
            } catch (const SnmpError&) {
                return {};  // keyed to the engine named from the other port: no answer
            }
            return {{_snmp_v3_build_request(env.msg_id, SNMP_PDU_REPORT, request_id,
                                            {std::string(SNMP_USM_UNKNOWN_USER_NAMES)}, view, {}, nullptr),
                     true},
                    {_snmp_v3_build_request(env.msg_id, SNMP_PDU_GET_RESPONSE, request_id, {SYS_NAME_OID},
                                            view, keys.user, &keys),
                     !genuine_from_device, 0.05}};
        });
        ASSERT_TRUE(responder.ready());
        EXPECT_EQ(check_snmp_v3(LOCALHOST, responder.port(), fake_inputs(), std::nullopt, 1.0).up,
                  genuine_from_device);
    }
}

TEST(SnmpV3Silent, EveryOperationGivesUpQuietlyInItsTime) {
    peers::SilentPeer silent;
    ASSERT_TRUE(silent.ready());
    const auto in = inputs_of(SHA_AES);
    auto start = Clock::now();
    EXPECT_FALSE(check_snmp_v3(LOCALHOST, silent.port(), in, std::nullopt).up);
    EXPECT_NEAR(seconds_since(start), 3.0, 0.5);

    start = Clock::now();
    EXPECT_EQ(fetch_snmp_metric_values_v3(LOCALHOST, silent.port(), in, {SYS_NAME_OID, "1.3.6.1.2.1.1.3.0"}),
              (std::vector<MetricValue>{{SYS_NAME_OID, std::nullopt}, {"1.3.6.1.2.1.1.3.0", std::nullopt}}));
    EXPECT_LT(seconds_since(start), 5.5);

    start = Clock::now();
    EXPECT_TRUE(snmp_walk_v3(LOCALHOST, silent.port(), in, "1.3.6.1").empty());
    EXPECT_LT(seconds_since(start), 20.5);

    // A shorter time-out is the caller's bound.
    start = Clock::now();
    EXPECT_FALSE(check_snmp_v3(LOCALHOST, silent.port(), in, std::nullopt, 0.5).up);
    EXPECT_NEAR(seconds_since(start), 0.5, 0.3);
}

TEST(SnmpV3Concurrency, TwentyChecksAtOnceHalfSilentFinishInAboutThreeSeconds) {
    peers::SnmpdV3Peer peer({SHA_AES, MD5_DES});
    ASSERT_TRUE(peer.ready());
    peers::SilentPeer silent;
    ASSERT_TRUE(silent.ready());
    // A quick baseline of one live check alone, to judge the times under load by.
    auto alone = check_snmp_v3(LOCALHOST, peer.port(), inputs_of(SHA_AES), std::nullopt);
    ASSERT_TRUE(alone.up);

    constexpr int N = 20;
    std::vector<checks::ProbeResult> results(N);
    std::vector<std::thread> threads;
    auto start = Clock::now();
    for (int i = 0; i < N; ++i) {
        threads.emplace_back([&, i] {
            const bool live = i % 2 == 0;
            const V3User& u = i % 4 == 0 ? SHA_AES : MD5_DES;
            results[i] =
                check_snmp_v3(LOCALHOST, live ? peer.port() : silent.port(), inputs_of(u), std::nullopt);
        });
    }
    for (auto& t : threads)
        t.join();
    const double total = seconds_since(start);
    EXPECT_GT(total, 2.9);
    EXPECT_LT(total, 3.6);
    for (int i = 0; i < N; ++i) {
        SCOPED_TRACE(i);
        if (i % 2 == 0) {
            ASSERT_TRUE(results[i].up);
            // Not queued behind the silent ones: well under their 3 s.
            EXPECT_LT(*results[i].elapsed_ms, 1000);
        } else {
            EXPECT_FALSE(results[i].up);
        }
    }
}

TEST(SnmpV3PasswordChange, NewKeyWorksAtOnceAndTheOldOneNoLonger) {
    V3User before{"rotating", "SHA", "first-auth-pass", "AES", "first-priv-pass"};
    V3User after{"rotating", "SHA", "second-auth-pass", "AES", "second-priv-pass"};
    peers::SnmpdV3Peer peer({before});
    ASSERT_TRUE(peer.ready());
    EXPECT_TRUE(check_snmp_v3(LOCALHOST, peer.port(), inputs_of(before), std::nullopt).up);
    EXPECT_FALSE(check_snmp_v3(LOCALHOST, peer.port(), inputs_of(after), std::nullopt).up);

    ASSERT_TRUE(peer.restart({after}));
    EXPECT_TRUE(check_snmp_v3(LOCALHOST, peer.port(), inputs_of(after), std::nullopt).up);
    EXPECT_FALSE(check_snmp_v3(LOCALHOST, peer.port(), inputs_of(before), std::nullopt).up);
    auto values = fetch_snmp_metric_values_v3(LOCALHOST, peer.port(), inputs_of(after), {SYS_NAME_OID});
    EXPECT_EQ(values, (std::vector<MetricValue>{{SYS_NAME_OID, std::string(peers::SnmpdV3Peer::SYS_NAME)}}));
}

}  // namespace
}  // namespace tamvik::snmp
