// check_snmp, snmp_walk_v1v2c and _snmp_get_one against real peers on 127.0.0.1: Debian's
// snmpd (with snmpwalk/snmpget as the oracle), a scripted UDP responder for answers snmpd will
// not give, and a port that never answers.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "../../peers/snmp_peers.h"
#include "snmp/ber.h"
#include "snmp/snmp_messages.h"
#include "snmp/snmp_v1v2c.h"
#include "snmp_test_util.h"

namespace tamvik::snmp {
namespace {

using peers::Clock;
using peers::seconds_since;
using peers::Send;
using test::hex;

const char* const LOCALHOST = "127.0.0.1";

// snmpwalk -On output in our row shape: type names and display texts mapped from net-snmp's.
std::vector<WalkRow> parse_snmpwalk(const std::string& out) {
    std::vector<WalkRow> rows;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        if (line[0] != '.') {  // a wrapped Hex-STRING or multi-line STRING
            if (!rows.empty())
                rows.back().value += (rows.back().type == "OCTET STRING#hex" ? "" : "\n") + line;
            continue;
        }
        auto eq = line.find(" = ");
        if (eq == std::string::npos) continue;
        WalkRow r{line.substr(1, eq - 1), "", ""};
        std::string rest = line.substr(eq + 3);
        if (rest == "\"\"") {
            r.type = "OCTET STRING";
            rows.push_back(r);
            continue;
        }
        auto colon = rest.find(": ");
        if (colon == std::string::npos) continue;  // "No more variables left in this MIB View ..."
        std::string type = rest.substr(0, colon), value = rest.substr(colon + 2);
        if (type == "STRING") {
            r.type = "OCTET STRING";
            r.value = value.size() >= 2 ? value.substr(1, value.size() - 2) : value;
        } else if (type == "Hex-STRING") {
            r.type = "OCTET STRING#hex";
            r.value = value;
        } else if (type == "OID") {
            r.type = "OID";
            r.value = value.substr(value[0] == '.' ? 1 : 0);
        } else if (type == "Timeticks") {
            r.type = "TimeTicks";
            r.value = value.substr(1, value.find(')') - 1);
        } else {
            r.type = type;  // INTEGER, Counter32, Gauge32, Counter64, IpAddress keep their names
            r.value = value;
        }
        rows.push_back(r);
    }
    for (auto& r : rows) {
        if (r.type != "OCTET STRING#hex") continue;
        r.type = "OCTET STRING";
        std::string h;
        for (char c : r.value)
            if (c != ' ' && c != '\n')
                h.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        r.value = h;
    }
    return rows;
}

std::string describe(const std::vector<WalkRow>& rows) {
    std::string s;
    for (const auto& r : rows)
        s += r.oid + " = " + r.type + ": " + r.value + "\n";
    return s;
}

class SnmpdTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { peer_ = new peers::SnmpdPeer(); }
    static void TearDownTestSuite() {
        delete peer_;
        peer_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(peer_->ready()) << "snmpd did not start on 127.0.0.1:\n" << peer_->log();
    }

    // net-snmp's walk of `base`, the whole subtree, or only the rows before `end`. The whole
    // tree holds a row per process and socket of the machine: with other tests running beside
    // it, even 50 rows a request took snmpd more than 30 s. Order and types are the same as
    // those of a plain walk.
    static std::vector<WalkRow> oracle_walk(const std::string& base, const std::string& end = "") {
        auto r = end.empty() ? peer_->tool("snmpbulkwalk", {"-v2c", "-c", "public", "-On", "-Cr50"}, {base})
                             : peer_->tool("snmpwalk", {"-v2c", "-c", "public", "-On", "-CE", end}, {base});
        EXPECT_EQ(r.exit_code, 0) << "oracle walk of " << base << " to " << (end.empty() ? "its end" : end);
        return parse_snmpwalk(r.out);
    }

    static peers::SnmpdPeer* peer_;
};
peers::SnmpdPeer* SnmpdTest::peer_ = nullptr;

TEST_F(SnmpdTest, SystemGroupWalkMatchesSnmpwalk) {
    const std::string base = "1.3.6.1.2.1.1";
    std::vector<WalkRow> oracle = oracle_walk(base);
    ASSERT_GE(oracle.size(), 8u) << describe(oracle);
    for (const char* version : {"2c", "1"}) {
        std::vector<WalkRow> rows = snmp_walk_v1v2c(LOCALHOST, peer_->port(), "public", version, base);
        ASSERT_EQ(rows.size(), oracle.size()) << version << "\n"
                                              << describe(rows) << "--\n"
                                              << describe(oracle);
        for (std::size_t i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(rows[i].oid, oracle[i].oid);
            EXPECT_EQ(rows[i].type, oracle[i].type) << rows[i].oid;
            if (rows[i].oid == "1.3.6.1.2.1.1.3.0") {
                // sysUpTime moves between the two walks.
                EXPECT_NEAR(std::stod(rows[i].value), std::stod(oracle[i].value), 1000);
            } else {
                EXPECT_EQ(rows[i].value, oracle[i].value) << rows[i].oid;
            }
        }
    }
    std::vector<WalkRow> rows = snmp_walk_v1v2c(LOCALHOST, peer_->port(), "public", "2c", base);
    EXPECT_EQ(rows[0], (WalkRow{"1.3.6.1.2.1.1.1.0", "OCTET STRING", peers::SnmpdPeer::SYS_DESCR}));
    EXPECT_EQ(rows[4], (WalkRow{"1.3.6.1.2.1.1.5.0", "OCTET STRING", peers::SnmpdPeer::SYS_NAME}));
    EXPECT_EQ(rows[6], (WalkRow{"1.3.6.1.2.1.1.7.0", "INTEGER", "72"}));
}

TEST_F(SnmpdTest, WideValuesFromAPassScriptMatchSnmpwalk) {
    const std::string base = "1.3.6.1.4.1.99999";
    std::vector<WalkRow> oracle = oracle_walk(base);
    ASSERT_EQ(oracle.size(), 11u) << describe(oracle);
    std::vector<WalkRow> rows = snmp_walk_v1v2c(LOCALHOST, peer_->port(), "public", "2c", base);
    EXPECT_EQ(rows, oracle) << describe(rows) << "--\n" << describe(oracle);
    // And in our own words, independent of net-snmp's printing.
    ASSERT_EQ(rows.size(), 11u);
    EXPECT_EQ(rows[0], (WalkRow{"1.3.6.1.4.1.99999.1.0", "Counter64", "18446744073709551615"}));
    EXPECT_EQ(rows[1], (WalkRow{"1.3.6.1.4.1.99999.2.0", "Counter64", "9223372036854775808"}));
    EXPECT_EQ(rows[2], (WalkRow{"1.3.6.1.4.1.99999.3.0", "OCTET STRING", "fffe0041"}));
    EXPECT_EQ(rows[3].value.size(), 600u);  // 300 octets arrived through long-form lengths
    EXPECT_EQ(rows[4], (WalkRow{"1.3.6.1.4.1.99999.5.0", "INTEGER", "-2147483648"}));
    EXPECT_EQ(rows[10], (WalkRow{"1.3.6.1.4.1.99999.11.0", "OCTET STRING", "plain text"}));
}

TEST_F(SnmpdTest, WalkStopsAt400RowsInTheOraclesOrder) {
    // Only as far as the first 401 rows go; the groups before icmp hold some 700 here.
    std::vector<WalkRow> oracle;
    for (const char* end : {"1.3.6.1.2.1.5", "1.3.6.1.2.1.7", ""}) {
        oracle = oracle_walk("1.3.6.1", end);
        if (oracle.size() > 400) break;
    }
    ASSERT_GT(oracle.size(), 400u);
    std::vector<WalkRow> rows = snmp_walk_v1v2c(LOCALHOST, peer_->port(), "public", "2c", "1.3.6.1");
    ASSERT_EQ(rows.size(), SNMP_WALK_MAX_RESULTS);
    // Counters move between walks; the objects and their types do not.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        ASSERT_EQ(rows[i].oid, oracle[i].oid) << i;
        EXPECT_EQ(rows[i].type, oracle[i].type) << rows[i].oid;
    }
}

TEST_F(SnmpdTest, WalkBaseOidIsComparedAsText) {
    for (const char* base : {"1.3.6.1.2.1.1.", ".1.3.6.1.2.1.1"}) {
        EXPECT_TRUE(snmp_walk_v1v2c(LOCALHOST, peer_->port(), "public", "2c", base).empty()) << base;
    }
}

TEST_F(SnmpdTest, CheckSnmp) {
    struct {
        const char* address;
        const char* version;
        const char* community;
        std::optional<std::string> oid;
        bool up;
    } cases[] = {
        {LOCALHOST, "2c", "public", std::nullopt, true},
        {LOCALHOST, "1", "public", std::nullopt, true},
        {"localhost", "2c", "public", std::nullopt, true},
        {LOCALHOST, "2c", "public", "1.3.6.1.2.1.1.5.0", true},
        {LOCALHOST, "2c", "public", "1.3.6.1.2.1.1.99.0", true},  // noSuchObject with status 0
        {LOCALHOST, "1", "public", "1.3.6.1.2.1.1.99.0", false},  // noSuchName, status 2
        {LOCALHOST, "2c", "wrong", std::nullopt, false},          // not answered at all
        {LOCALHOST, "2c", "public", "1", false},
        {LOCALHOST, "2c", "public", "1.3.six", false},
        {LOCALHOST, "2c", "public", "", false},
    };
    for (const auto& c : cases) {
        auto t = Clock::now();
        checks::ProbeResult r = check_snmp(c.address, peer_->port(), c.community, c.version, c.oid, 0.5);
        double took = seconds_since(t);
        EXPECT_EQ(r.up, c.up) << c.address << " " << c.version << " " << c.community << " "
                              << c.oid.value_or("-");
        EXPECT_EQ(r.elapsed_ms.has_value(), c.up);
        if (r.elapsed_ms) {
            EXPECT_GT(*r.elapsed_ms, 0.0);
            EXPECT_LE(*r.elapsed_ms, took * 1000);
        }
    }
    EXPECT_FALSE(check_snmp(LOCALHOST, 70000, "public", "2c", std::nullopt, 0.2).up);
}

TEST_F(SnmpdTest, GetOne) {
    auto oracle = peer_->tool("snmpget", {"-v2c", "-c", "public", "-On", "-Ov"}, {"1.3.6.1.2.1.1.2.0"});
    ASSERT_EQ(oracle.exit_code, 0);
    ASSERT_EQ(oracle.out.rfind("OID: .", 0), 0u) << oracle.out;
    std::string sys_object_id = oracle.out.substr(6, oracle.out.find('\n') - 6);

    struct {
        const char* version;
        const char* community;
        const char* oid;
        std::optional<std::string> text;
    } cases[] = {
        {"2c", "public", "1.3.6.1.2.1.1.5.0", peers::SnmpdPeer::SYS_NAME},
        {"1", "public", "1.3.6.1.2.1.1.1.0", peers::SnmpdPeer::SYS_DESCR},
        {"2c", "public", "1.3.6.1.2.1.1.2.0", sys_object_id},
        {"2c", "public", "1.3.6.1.4.1.99999.1.0", "18446744073709551615"},
        {"2c", "public", "1.3.6.1.2.1.1.99.0", std::nullopt},  // noSuchObject
        {"2c", "public", "1.3.6.1.2.1.1", std::nullopt},       // noSuchInstance
        {"1", "public", "1.3.6.1.2.1.1.99.0", std::nullopt},   // noSuchName
        {"2c", "wrong", "1.3.6.1.2.1.1.5.0", std::nullopt},
        {"2c", "public", "1.x", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(_snmp_get_one(LOCALHOST, c.community, c.version, c.oid, 0.5, peer_->port()), c.text)
            << c.oid;
}

// --- Scripted responder ---------------------------------------------------------------

struct Request {
    int version = -1;
    std::uint8_t pdu = 0;
    std::string id_element;  // the request id as it came, tag and length included
    std::int64_t id = -1;
    std::string oid;
};

Request read_request(const std::string& d) {
    Request q;
    Tlv msg = _snmp_read_tlv(d, 0);
    Tlv ver = _snmp_read_tlv(msg.value, 0);
    Tlv community = _snmp_read_tlv(msg.value, ver.next);
    Tlv pdu = _snmp_read_tlv(msg.value, community.next);
    Tlv id = _snmp_read_tlv(pdu.value, 0);
    Tlv status = _snmp_read_tlv(pdu.value, id.next);
    Tlv index = _snmp_read_tlv(pdu.value, status.next);
    Tlv list = _snmp_read_tlv(pdu.value, index.next);
    Tlv vb = _snmp_read_tlv(list.value, 0);
    Tlv name = _snmp_read_tlv(vb.value, 0);
    q.version = static_cast<int>(_snmp_decode_signed(ver.value));
    q.pdu = pdu.tag;
    q.id_element = std::string(pdu.value.substr(0, id.next));
    q.id = _snmp_decode_signed(id.value);
    q.oid = _snmp_decode_oid(name.value);
    return q;
}

std::string varbind(const std::string& oid, const std::string& value_element) {
    return _snmp_tlv(0x30, _snmp_encode_oid(oid) + value_element);
}

// A reply to `q` with the given varbinds; the id defaults to the request's own.
std::string reply(const Request& q, const std::string& varbinds, std::uint8_t pdu_tag = 0xA2, int status = 0,
                  std::optional<std::string> id_element = std::nullopt) {
    std::string pdu = id_element.value_or(q.id_element) + hex("02 01") +
                      std::string(1, static_cast<char>(status)) + hex("02 01 00") + _snmp_tlv(0x30, varbinds);
    return _snmp_tlv(0x30, _snmp_encode_integer(static_cast<std::uint64_t>(q.version)) +
                               _snmp_tlv(0x04, "public") + _snmp_tlv(pdu_tag, pdu));
}

std::string integer_value(int v) {
    return _snmp_tlv(0x02, std::string(1, static_cast<char>(v)));
}

TEST(ScriptedPeer, AnswersThatSnmpdWillNotGive) {
    const std::string oid = "1.3.6.1.4.1.5.1.0";
    using Reply = std::function<std::string(const Request&)>;
    struct {
        const char* name;
        Reply make;
        bool check_up;
        std::optional<std::string> get_one;
        std::optional<std::string> walk_error;  // "" for a truncation; nothing when no error
    } cases[] = {
        {"plain value", [&](const Request& q) { return reply(q, varbind(q.oid + ".1", integer_value(7))); },
         true, "7", std::nullopt},
        {"error status 2", [&](const Request& q) { return reply(q, varbind(q.oid, hex("05 00")), 0xA2, 2); },
         false, std::nullopt, std::nullopt},
        {"noSuchObject, status 0", [&](const Request& q) { return reply(q, varbind(q.oid, hex("80 00"))); },
         true, std::nullopt, std::nullopt},
        {"PDU tag 0xA0",
         [&](const Request& q) { return reply(q, varbind(q.oid + ".1", integer_value(7)), 0xA0); }, false,
         std::nullopt, "not a GetResponse-PDU"},
        {"varbind name not an OID",
         [&](const Request& q) { return reply(q, _snmp_tlv(0x30, _snmp_tlv(0x04, "x") + integer_value(7))); },
         true, std::nullopt, "varbind name is not an OID"},
        {"cut after the name",
         [&](const Request& q) {
             std::string r = reply(q, varbind(q.oid + ".1", _snmp_tlv(0x04, "abcdef")));
             return r.substr(0, r.size() - 8);
         },
         true, std::nullopt, ""},
        {"cut inside the request id", [&](const Request& q) { return reply(q, "").substr(0, 16); }, false,
         std::nullopt, ""},
        {"not a SEQUENCE", [&](const Request&) { return std::string("hello"); }, false, std::nullopt,
         "not a valid SNMP message"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        peers::ScriptedResponder peer(
            [&](const std::string& d, int) { return std::vector<Send>{{c.make(read_request(d))}}; });
        ASSERT_TRUE(peer.ready());
        EXPECT_EQ(check_snmp(LOCALHOST, peer.port(), "public", "2c", oid, 1.0).up, c.check_up);
        EXPECT_EQ(_snmp_get_one(LOCALHOST, "public", "2c", oid, 1.0, peer.port()), c.get_one);
        try {
            std::vector<WalkRow> rows = snmp_walk_v1v2c(LOCALHOST, peer.port(), "public", "2c", oid, 1.0);
            EXPECT_FALSE(c.walk_error) << "walk gave " << rows.size() << " rows, no error";
            if (c.get_one) {
                // Each reply names oid + ".1", always inside the subtree: the walk goes on to the row cap.
                EXPECT_EQ(rows.size(), SNMP_WALK_MAX_RESULTS);
            } else {
                EXPECT_TRUE(rows.empty());
            }
        } catch (const SnmpTruncated& e) {
            EXPECT_EQ(c.walk_error, "") << e.what();
        } catch (const SnmpMalformed& e) {
            EXPECT_EQ(c.walk_error, e.what());
        }
    }
}

TEST(ScriptedPeer, PduA0MidWalkFailsTheWholeWalk) {
    peers::ScriptedResponder peer([](const std::string& d, int index) {
        Request q = read_request(d);
        return std::vector<Send>{
            {reply(q, varbind(q.oid + ".1", integer_value(index)), index < 3 ? 0xA2 : 0xA0)}};
    });
    ASSERT_TRUE(peer.ready());
    try {
        snmp_walk_v1v2c(LOCALHOST, peer.port(), "public", "2c", "1.3.6.1.4.1.5", 1.0);
        ADD_FAILURE() << "the walk did not fail";
    } catch (const SnmpMalformed& e) {
        EXPECT_STREQ(e.what(), "not a GetResponse-PDU");
    }
    EXPECT_EQ(peer.requests().size(), 4u);
}

TEST(ScriptedPeer, OnlyTheMatchingReplyIsTaken) {
    const std::string oid = "1.3.6.1.4.1.5.1.0";
    // A reply to q whose value says which datagram it was; `id_delta` shifts the request id.
    auto answer = [](const Request& q, const char* text, int id_delta = 0) {
        auto id = static_cast<std::uint64_t>((q.id + id_delta) & 0x7FFFFFFF);
        return reply(q, varbind(q.oid, _snmp_tlv(0x04, text)), 0xA2, 0, _snmp_encode_integer(id));
    };
    struct {
        const char* name;
        std::function<std::vector<Send>(const Request&)> script;
        std::optional<std::string> taken;
    } cases[] = {
        {"another request id from the asked port, first",
         [&](const Request& q) {
             return std::vector<Send>{{answer(q, "stale", 1)}, {answer(q, "reply")}};
         },
         "reply"},
        {"unreadable id from another port, first",
         [&](const Request& q) {
             return std::vector<Send>{{"garbage", true}, {answer(q, "reply")}};
         },
         "reply"},
        {"another request id from another port, first",
         [&](const Request& q) {
             return std::vector<Send>{{answer(q, "stale", 1), true}, {answer(q, "reply")}};
         },
         "reply"},
        // The id is what proves a reply: a device may answer from another address or port.
        {"the request id from another port",
         [&](const Request& q) {
             return std::vector<Send>{{answer(q, "other port", 0), true}, {answer(q, "reply")}};
         },
         "other port"},
        {"only foreign datagrams",
         [&](const Request& q) {
             return std::vector<Send>{
                 {answer(q, "stale", 1)}, {"garbage", true}, {answer(q, "stale", -1), true}};
         },
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        peers::ScriptedResponder peer([&](const std::string& d, int) { return c.script(read_request(d)); });
        ASSERT_TRUE(peer.ready());
        auto t = Clock::now();
        EXPECT_EQ(_snmp_get_one(LOCALHOST, "public", "2c", oid, 0.6, peer.port()), c.taken);
        double took = seconds_since(t);
        if (!c.taken) {
            // Dropped datagrams neither cut the wait short nor stretch it.
            EXPECT_GE(took, 0.55);
            EXPECT_LT(took, 1.2);
        }
        // The walk meets the same datagrams at every step (each reply names the asked OID, so it
        // runs to the row cap).
        std::vector<WalkRow> rows = snmp_walk_v1v2c(LOCALHOST, peer.port(), "public", "2c", oid, 0.6);
        if (c.taken) {
            ASSERT_EQ(rows.size(), SNMP_WALK_MAX_RESULTS);
            for (const auto& r : rows)
                ASSERT_EQ(r.value, *c.taken);
        } else {
            EXPECT_TRUE(rows.empty());
        }
    }
}

TEST(ScriptedPeer, RequestsCarryWireVersionOidAndRandomIds) {
    peers::ScriptedResponder peer([](const std::string& d, int) {
        Request q = read_request(d);
        return std::vector<Send>{{reply(q, varbind(q.oid, integer_value(1)))}};
    });
    ASSERT_TRUE(peer.ready());
    struct {
        const char* version;
        int wire;
    } versions[] = {{"1", 0}, {"2c", 1}, {"", 1}, {"3", 1}, {"v1", 1}, {"1 ", 1}};
    for (const auto& v : versions)
        EXPECT_TRUE(check_snmp(LOCALHOST, peer.port(), "c", v.version, std::nullopt, 1.0).up);
    EXPECT_TRUE(_snmp_get_one(LOCALHOST, "c", "1", "1.3.6.1.2.1.1.5.0", 1.0, peer.port()).has_value());
    std::vector<std::string> got = peer.requests();
    ASSERT_EQ(got.size(), std::size(versions) + 1);
    for (std::size_t i = 0; i < std::size(versions); ++i) {
        Request q = read_request(got[i]);
        EXPECT_EQ(q.version, versions[i].wire) << "\"" << versions[i].version << "\"";
        EXPECT_EQ(q.pdu, 0xA0);
        EXPECT_EQ(q.oid, SNMP_SYS_UPTIME_OID);
    }
    Request one = read_request(got.back());
    EXPECT_EQ(one.version, 0);
    EXPECT_EQ(one.pdu, 0xA0);
    EXPECT_EQ(one.oid, "1.3.6.1.2.1.1.5.0");

    // A walk asks with GETNEXT, each request for the OID last returned; ids are 31-bit and vary.
    peers::ScriptedResponder chain([](const std::string& d, int index) {
        Request q = read_request(d);
        std::string next = index < 30 ? "1.3.6.1.4.1.5." + std::to_string(index + 1) : "1.3.6.1.4.2";
        return std::vector<Send>{{reply(q, varbind(next, integer_value(index)))}};
    });
    ASSERT_TRUE(chain.ready());
    std::vector<WalkRow> rows =
        snmp_walk_v1v2c(LOCALHOST, chain.port(), "public", "2c", "1.3.6.1.4.1.5", 1.0);
    EXPECT_EQ(rows.size(), 30u);
    std::vector<std::string> asked = chain.requests();
    ASSERT_EQ(asked.size(), 31u);
    std::set<std::int64_t> ids;
    for (std::size_t i = 0; i < asked.size(); ++i) {
        Request q = read_request(asked[i]);
        EXPECT_EQ(q.pdu, 0xA1);
        EXPECT_EQ(q.oid, i == 0 ? "1.3.6.1.4.1.5" : "1.3.6.1.4.1.5." + std::to_string(i));
        EXPECT_GE(q.id, 0);
        EXPECT_LE(q.id, 0x7FFFFFFF);
        ids.insert(q.id);
    }
    EXPECT_GE(ids.size(), 30u);  // two equal ids among 31 draws of 2^31 is a one-in-millions event
}

TEST(ScriptedPeer, WalkRowCapAndSubtreeTest) {
    // A device that keeps returning the same OID inside the subtree: rows repeat to the cap, and
    // no request goes out after the 400th row.
    peers::ScriptedResponder same([](const std::string& d, int) {
        Request q = read_request(d);
        return std::vector<Send>{{reply(q, varbind("1.3.6.1.4.1.5.1", integer_value(1)))}};
    });
    ASSERT_TRUE(same.ready());
    std::vector<WalkRow> rows = snmp_walk_v1v2c(LOCALHOST, same.port(), "public", "2c", "1.3.6.1.4.1.5", 1.0);
    ASSERT_EQ(rows.size(), SNMP_WALK_MAX_RESULTS);
    EXPECT_EQ(rows.back(), (WalkRow{"1.3.6.1.4.1.5.1", "INTEGER", "1"}));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(same.requests().size(), SNMP_WALK_MAX_RESULTS);

    struct {
        const char* base;
        std::vector<std::string> answers;  // then endOfMibView
        std::size_t rows;
    } cases[] = {
        {"1.3.6.1.4.1.5", {"1.3.6.1.4.1.5", "1.3.6.1.4.1.5.2"}, 2},  // the base itself is inside
        {"1.3.6.1.4.1.5", {"1.3.6.1.4.1.50"}, 0},                    // a text prefix is not
        {"1.3.6.1.4.1.5", {"1.3.6.1.4.1.5.1", "1.3.6.1.4.1.6"}, 1},
        {"1.3.6.1.4.1.5", {"1.3.6.1.4.1.5.1", "1.3.6.1.4.1.5.2", "1.3.6.1.4.1.5.3"}, 3},
    };
    for (const auto& c : cases) {
        peers::ScriptedResponder peer([&](const std::string& d, int index) {
            Request q = read_request(d);
            std::size_t i = static_cast<std::size_t>(index);
            std::string value = i < c.answers.size() ? integer_value(1) : hex("82 00");
            return std::vector<Send>{{reply(q, varbind(i < c.answers.size() ? c.answers[i] : q.oid, value))}};
        });
        ASSERT_TRUE(peer.ready());
        EXPECT_EQ(snmp_walk_v1v2c(LOCALHOST, peer.port(), "public", "2c", c.base, 1.0).size(), c.rows)
            << c.answers[0];
    }
}

TEST(ScriptedPeer, WalkSendsNoRequestAfterItsTimeBudget) {
    // Each reply takes 2 s: requests leave at 0, 2, ..., 14 s, all inside the 15 s budget.
    peers::ScriptedResponder slow([](const std::string& d, int index) {
        Request q = read_request(d);
        return std::vector<Send>{
            {reply(q, varbind("1.3.6.1.4.1.5." + std::to_string(index + 1), integer_value(1))), false, 2.0}};
    });
    ASSERT_TRUE(slow.ready());
    auto t = Clock::now();
    std::vector<WalkRow> rows = snmp_walk_v1v2c(LOCALHOST, slow.port(), "public", "2c", "1.3.6.1.4.1.5", 3.0);
    double took = seconds_since(t);
    EXPECT_EQ(rows.size(), 8u);
    EXPECT_EQ(slow.requests().size(), 8u);
    EXPECT_GE(took, 16.0);
    EXPECT_LT(took, 17.5);
}

TEST(SilentPort, EveryOperationWaitsOutItsTimeOut) {
    peers::SilentPeer silent;
    ASSERT_TRUE(silent.ready());
    auto t = Clock::now();
    std::vector<WalkRow> rows;
    EXPECT_NO_THROW(rows = snmp_walk_v1v2c(LOCALHOST, silent.port(), "public", "2c", "1.3.6.1"));
    double took = seconds_since(t);
    EXPECT_TRUE(rows.empty());
    EXPECT_GE(took, 2.95);
    EXPECT_LT(took, 3.6);

    t = Clock::now();
    checks::ProbeResult r = check_snmp(LOCALHOST, silent.port(), "public", "2c", std::nullopt, 0.5);
    took = seconds_since(t);
    EXPECT_FALSE(r.up);
    EXPECT_FALSE(r.elapsed_ms);
    EXPECT_GE(took, 0.45);
    EXPECT_LT(took, 1.0);

    t = Clock::now();
    EXPECT_EQ(_snmp_get_one(LOCALHOST, "public", "2c", "1.3.6.1.2.1.1.5.0", 0.25, silent.port()),
              std::nullopt);
    took = seconds_since(t);
    EXPECT_GE(took, 0.2);
    EXPECT_LT(took, 0.75);
}

TEST(WalkArguments, BadArgumentsFailTheWalk) {
    peers::SilentPeer silent;
    ASSERT_TRUE(silent.ready());
    EXPECT_THROW(snmp_walk_v1v2c(LOCALHOST, 70000, "public", "2c", "1.3.6.1"), std::invalid_argument);
    EXPECT_THROW(snmp_walk_v1v2c(LOCALHOST, -1, "public", "2c", "1.3.6.1"), std::invalid_argument);
    for (const char* base : {"1", "1.3.x", ""}) {
        auto t = Clock::now();
        EXPECT_THROW(snmp_walk_v1v2c(LOCALHOST, silent.port(), "public", "2c", base), SnmpEncodeError)
            << base;
        EXPECT_LT(seconds_since(t), 0.5);  // nothing was sent, so nothing was waited for
    }
}

}  // namespace
}  // namespace tamvik::snmp
