// The trap parser against datagrams sent by net-snmp's snmptrap and snmpinform to a loopback
// socket, and against hand-built traps for the shapes those tools will not send; the listener's
// device lookup and its bind failure.
#include <gtest/gtest.h>

#include <boost/asio/ssl/context.hpp>
#include <filesystem>
#include <sstream>

#include "../../peers/snmp_peers.h"
#include "app/log.h"
#include "metrics_peers.h"
#include "snmp/ber.h"
#include "snmp/snmp_trap.h"
#include "snmp/trap_listener.h"
#include "snmp_test_util.h"

namespace tamvik::snmp {
namespace {

using test::hex;
using test::octets;
using test::varbind;

// What one run of a net-snmp tool put on the wire to a socket of ours, and its exit status.
struct Sent {
    std::optional<std::string> datagram;
    int exit_code = -1;
};

Sent send_with(const std::string& tool, std::vector<std::string> args) {
    Sent s;
    std::uint16_t port = 0;
    int fd = peers::bound_udp_socket(&port);
    if (fd < 0) return s;
    char dir[] = "/tmp/tamvik-trap-XXXXXX";
    if (!::mkdtemp(dir)) {
        ::close(fd);
        return s;
    }
    std::vector<std::string> argv{tool, "-m", "", "-Ci"};
    if (tool == "snmptrap") argv.pop_back();
    argv.insert(argv.end(), args.begin(), args.end());
    for (auto& a : argv)
        if (a == "TARGET") a = "127.0.0.1:" + std::to_string(port);
    auto r = peers::run_command(argv, {"MIBS=", std::string("SNMP_PERSISTENT_DIR=") + dir}, 10);
    s.exit_code = r.exit_code;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 2000) == 1) {
        char buf[4096];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n >= 0) s.datagram = std::string(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return s;
}

TEST(TrapParser, TrapsFromNetSnmp) {
    struct Case {
        const char* name;
        std::string tool;
        std::vector<std::string> args;
        std::optional<TrapRecord> record;
        std::optional<std::string_view> status;
    } cases[] = {
        {"v1 linkDown",
         "snmptrap",
         {"-v1", "-c", "branch-7", "TARGET", "1.3.6.1.4.1.8072.3.2.10", "127.0.0.1", "2", "0", ""},
         TrapRecord{"1", "branch-7", "linkDown"},
         "down"},
        {"v1 linkUp",
         "snmptrap",
         {"-v1", "-c", "public", "TARGET", "1.3.6.1.4.1.8072", "127.0.0.1", "3", "0", ""},
         TrapRecord{"1", "public", "linkUp"},
         "up"},
        {"v1 enterprise-specific",
         "snmptrap",
         {"-v1", "-c", "public", "TARGET", "1.3.6.1.4.1.8072", "127.0.0.1", "6", "17", ""},
         TrapRecord{"1", "public", "enterpriseSpecific"},
         std::nullopt},
        {"v2c linkDown",
         "snmptrap",
         {"-v2c", "-c", "any", "TARGET", "", "1.3.6.1.6.3.1.1.5.3"},
         TrapRecord{"2c", "any", "linkDown"},
         "down"},
        {"v2c linkUp with a varbind after the trap OID",
         "snmptrap",
         {"-v2c", "-c", "public", "TARGET", "", "1.3.6.1.6.3.1.1.5.4", "1.3.6.1.2.1.2.2.1.1.2", "i", "2"},
         TrapRecord{"2c", "public", "linkUp"},
         "up"},
        {"v2c coldStart",
         "snmptrap",
         {"-v2c", "-c", "public", "TARGET", "", "1.3.6.1.6.3.1.1.5.1"},
         TrapRecord{"2c", "public", "coldStart"},
         "up"},
        {"v2c authenticationFailure",
         "snmptrap",
         {"-v2c", "-c", "public", "TARGET", "", "1.3.6.1.6.3.1.1.5.5"},
         TrapRecord{"2c", "public", "authenticationFailure"},
         "down"},
        {"v2c enterprise trap",
         "snmptrap",
         {"-v2c", "-c", "public", "TARGET", "", "1.3.6.1.4.1.8072.2.3.0.1"},
         TrapRecord{"2c", "public", "enterpriseSpecific"},
         std::nullopt},
        {"v2c trap 0",
         "snmptrap",
         {"-v2c", "-c", "public", "TARGET", "", "1.3.6.1.6.3.1.1.5.0"},
         TrapRecord{"2c", "public", "enterpriseSpecific"},
         std::nullopt},
        {"v2c trap 7",
         "snmptrap",
         {"-v2c", "-c", "public", "TARGET", "", "1.3.6.1.6.3.1.1.5.7"},
         TrapRecord{"2c", "public", "enterpriseSpecific"},
         std::nullopt},
        {"v2c trap below a generic one",
         "snmptrap",
         {"-v2c", "-c", "public", "TARGET", "", "1.3.6.1.6.3.1.1.5.3.1"},
         TrapRecord{"2c", "public", "other"},
         std::nullopt},
        {"an InformRequest",
         "snmpinform",
         {"-v2c", "-c", "public", "-t", "1", "-r", "0", "TARGET", "", "1.3.6.1.6.3.1.1.5.4"},
         std::nullopt,
         std::nullopt},
        {"an SNMPv3 trap",
         "snmptrap",
         {"-v3", "-u", "trapper", "-l", "noAuthNoPriv", "-e", "0x8000000001020304", "TARGET", "",
          "1.3.6.1.6.3.1.1.5.4"},
         std::nullopt,
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sent sent = send_with(c.tool, c.args);
        ASSERT_TRUE(sent.datagram) << c.tool << " sent nothing";
        // snmpinform waits for an acknowledgement that never comes.
        EXPECT_EQ(sent.exit_code, c.tool == "snmpinform" ? 1 : 0);
        auto record = _snmp_parse_trap(*sent.datagram);
        EXPECT_EQ(record, c.record) << test::to_hex(*sent.datagram);
        EXPECT_EQ(record ? _snmp_trap_status(record->trap_type) : std::nullopt, c.status);
    }
}

std::string v1_trap(const std::string& generic_value, const std::string& community = "public") {
    std::string pdu = _snmp_encode_oid("1.3.6.1.4.1.8072") + _snmp_tlv(0x40, hex("7F 00 00 01")) +
                      _snmp_tlv(0x02, generic_value) + hex("02 01 00") + hex("43 01 05") +
                      _snmp_tlv(0x30, "");
    return _snmp_tlv(0x30, hex("02 01 00") + octets(community) + _snmp_tlv(0xA4, pdu));
}

std::string v2_trap(const std::string& varbinds, const std::string& version_value = "\x01") {
    std::string pdu = hex("02 01 01 02 01 00 02 01 00") + _snmp_tlv(0x30, varbinds);
    return _snmp_tlv(0x30, _snmp_tlv(0x02, version_value) + octets("public") + _snmp_tlv(0xA7, pdu));
}

std::string trap_oid(const std::string& oid) {
    return varbind(std::string(SNMP_TRAP_OID_VARBIND), _snmp_encode_oid(oid));
}

TEST(TrapParser, ShapesTheToolsDoNotSend) {
    const std::string uptime = varbind("1.3.6.1.2.1.1.3.0", hex("43 01 05"));
    const std::string link_down = v2_trap(uptime + trap_oid("1.3.6.1.6.3.1.1.5.3"));
    std::string get_response = link_down;
    get_response[get_response.find('\xA7')] = '\xA2';
    struct Case {
        const char* name;
        std::string datagram;
        std::optional<TrapRecord> record;
    } cases[] = {
        {"generic number with a leading zero byte", v1_trap(hex("00 02")),
         TrapRecord{"1", "public", "linkDown"}},
        {"generic number wider than a byte", v1_trap(hex("01 02")),
         TrapRecord{"1", "public", "enterpriseSpecific"}},
        {"empty generic number is 0", v1_trap(""), TrapRecord{"1", "public", "coldStart"}},
        {"community bytes that are not UTF-8", v1_trap(hex("03"), std::string("a\xFF") + "b"),
         TrapRecord{"1", std::string("a\xEF\xBF\xBD") + "b", "linkUp"}},
        {"no snmpTrapOID.0 varbind", v2_trap(uptime), TrapRecord{"2c", "public", "other"}},
        {"only the first snmpTrapOID.0 counts",
         v2_trap(trap_oid("1.3.6.1.6.3.1.1.5.4") + trap_oid("1.3.6.1.6.3.1.1.5.3")),
         TrapRecord{"2c", "public", "linkUp"}},
        {"a trap number far past the table", v2_trap(trap_oid("1.3.6.1.6.3.1.1.5.18446744073709551621")),
         TrapRecord{"2c", "public", "enterpriseSpecific"}},
        {"version number other than 1", v2_trap(trap_oid("1.3.6.1.6.3.1.1.5.4"), "\x03"),
         TrapRecord{"3", "public", "linkUp"}},
        {"not a SEQUENCE", "\x31" + link_down.substr(1), std::nullopt},
        {"a GetResponse", get_response, std::nullopt},
        // The reader is lenient: a value that runs past the end is read short, never an error.
        {"cut inside the trap OID", link_down.substr(0, link_down.size() - 1),
         TrapRecord{"2c", "public", "enterpriseSpecific"}},
        {"cut before the trap OID's value", link_down.substr(0, link_down.size() - 11), std::nullopt},
        {"a subidentifier that never ends",
         v2_trap(varbind(std::string(SNMP_TRAP_OID_VARBIND), hex("06 02 2B 86"))), std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(_snmp_parse_trap(c.datagram), c.record) << c.name;
}

TEST(TrapListener, FirstDeviceWithTheSendersAddressText) {
    server::DeviceList devices = json::parse(R"([
        {"id": 1, "name": "by name", "ipAddress": "localhost"},
        {"id": 2, "name": "router", "ipAddress": "127.0.0.1"},
        {"id": 3, "name": "same address", "ipAddress": "127.0.0.1"},
        {"id": 4, "name": "number", "ipAddress": 5}
    ])")
                                     .as_array();
    const json::Value* found = _trap_device(devices, "127.0.0.1");
    ASSERT_TRUE(found);
    EXPECT_EQ(json::display_text(found->get("id")), "2");
    EXPECT_FALSE(_trap_device(devices, "127.0.0.2"));
    EXPECT_FALSE(_trap_device(devices, "5"));
}

TEST(TrapListener, BindFailureIsLoggedAndTheThreadEnds) {
    std::uint16_t port = 0;
    int holder = peers::bound_udp_socket(&port);
    ASSERT_GE(holder, 0);
    enable_logging();
    boost::asio::ssl::context tls{boost::asio::ssl::context::tls_client};
    server::TamvikAgent agent(tls, "token");
    ::testing::internal::CaptureStderr();
    agent._trap_listener_thread("127.0.0.1", port);  // returns only because the bind fails
    std::string err = ::testing::internal::GetCapturedStderr();
    ::close(holder);
    std::string expected = " WARNING SNMP trap listener disabled \u2014 could not bind UDP " +
                           std::to_string(port) +
                           " (Address already in use). This usually means the agent isn't running with "
                           "administrator/root privileges. Regular polling is unaffected; you just won't get "
                           "instant trap-triggered alerts.\n";
    ASSERT_GE(err.size(), expected.size()) << err;
    EXPECT_EQ(err.substr(err.size() - expected.size()), expected);
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

}  // namespace
}  // namespace tamvik::snmp
