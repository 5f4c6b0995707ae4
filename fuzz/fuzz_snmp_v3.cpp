// Feeds raw datagrams to the SNMPv3 receive path as they come off the socket. The keys are
// those of the seed corpus's snmpd users, localised to whatever engine a message names, so
// that the captured replies pass their HMAC, decrypt, and mutations reach the scopedPDU parser
// behind the security checks. Parse and security failures are expected; crashes and sanitizer
// reports are not.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "snmp/snmp_usm.h"
#include "snmp/snmp_v3.h"
#include "snmp/snmp_v3_message.h"

using namespace tamvik::snmp;

namespace {

struct User {
    SnmpAuthProtocol auth;
    SnmpPrivProtocol priv;
    Bytes auth_ku, priv_ku;
};

const User& user(int i) {
    static const User users[] = {
        {SnmpAuthProtocol::sha1, SnmpPrivProtocol::aes128,
         _snmp_password_to_key(SnmpAuthProtocol::sha1, "shaaespass"),
         _snmp_password_to_key(SnmpAuthProtocol::sha1, "shaaespriv")},
        {SnmpAuthProtocol::md5, SnmpPrivProtocol::des,
         _snmp_password_to_key(SnmpAuthProtocol::md5, "md5despass"),
         _snmp_password_to_key(SnmpAuthProtocol::md5, "md5despriv")},
    };
    return users[i];
}

void consume(const SnmpV3Received& r) {
    for (const auto& vb : r.pdu.varbinds) {
        try {
            if (auto v = _snmp_v3_value(vb.tag, vb.value)) (void)_format_snmp_v3_value(*v);
        } catch (const SnmpError&) {
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view datagram(reinterpret_cast<const char*>(data), size);
    const auto peeked = _snmp_v3_peek_msg_id(datagram);
    SnmpV3Envelope env;
    try {
        env = _snmp_v3_parse_envelope(datagram);
    } catch (const SnmpError&) {
        return 0;
    }
    // The cheap test in front of the parse must never drop a message the parse would read.
    if (peeked != env.msg_id) __builtin_trap();
    try {
        consume(_snmp_v3_process_incoming(datagram, nullptr));
    } catch (const SnmpError&) {
    }
    for (int i = 0; i < 2; ++i) {
        const User& u = user(i);
        SnmpV3Keys keys;
        keys.user = env.user;
        keys.engine_id = env.engine_id;
        keys.auth = u.auth;
        keys.auth_key = _snmp_localize_key(u.auth, u.auth_ku, env.engine_id);
        keys.priv = u.priv;
        keys.priv_key = _snmp_priv_key(u.auth, u.priv, _snmp_localize_key(u.auth, u.priv_ku, env.engine_id));
        try {
            consume(_snmp_v3_process_incoming(datagram, &keys));
        } catch (const SnmpError&) {
        }
    }
    return 0;
}
