#include "snmp/snmp_v3_message.h"

#include <openssl/crypto.h>

#include <limits>

namespace tamvik::snmp {

namespace {

// Unlike the lenient v1/v2c reader, every element here must lie wholly inside its parent:
// lengths steer the HMAC and the decryption, so a short element is a broken message.
Tlv read_strict(std::string_view data, std::size_t offset) {
    Tlv t = _snmp_read_tlv(data, offset);
    if (t.next > data.size()) throw SnmpTruncated("SNMPv3 element runs past its enclosing element");
    return t;
}

Tlv expect(std::string_view data, std::size_t offset, std::uint8_t tag, const char* what) {
    Tlv t = read_strict(data, offset);
    if (t.tag != tag) throw SnmpMalformed(std::string("SNMPv3 message: ") + what + " has the wrong type");
    return t;
}

std::int64_t read_integer(std::string_view data, std::size_t& offset, const char* what) {
    Tlv t = expect(data, offset, SNMP_TAG_INTEGER, what);
    offset = t.next;
    return _snmp_decode_signed(t.value);
}

std::string_view read_octets(std::string_view data, std::size_t& offset, const char* what) {
    Tlv t = expect(data, offset, SNMP_TAG_OCTET_STRING, what);
    offset = t.next;
    return t.value;
}

Bytes octets(std::string_view v) {
    return _snmp_tlv(SNMP_TAG_OCTET_STRING, v);
}
Bytes sequence(std::string_view v) {
    return _snmp_tlv(SNMP_TAG_SEQUENCE, v);
}

std::uint32_t engine_number(std::int64_t v) {
    if (v < 0 || v > std::numeric_limits<std::int32_t>::max())
        throw SnmpMalformed("SNMPv3 message: engine boots or time out of range");
    return static_cast<std::uint32_t>(v);
}

}  // namespace

Bytes _snmp_v3_build_request(std::int64_t msg_id, std::uint8_t pdu_type, std::int64_t request_id,
                             const std::vector<std::string>& oids, const SnmpV3EngineView& engine,
                             const Bytes& user, const SnmpV3Keys* keys) {
    const bool auth = keys && keys->auth;
    const bool priv = auth && keys->priv;

    Bytes varbinds;
    for (const auto& oid : oids)
        varbinds += sequence(_snmp_encode_oid(oid) + _snmp_tlv(SNMP_TAG_NULL, {}));
    Bytes pdu_body = _snmp_encode_integer(static_cast<std::uint64_t>(request_id)) + _snmp_encode_integer(0) +
                     _snmp_encode_integer(0) + sequence(varbinds);
    Bytes scoped = sequence(octets(engine.engine_id) + octets({}) + _snmp_tlv(pdu_type, pdu_body));

    Bytes priv_params;
    Bytes msg_data;
    if (priv) {
        SnmpEncrypted enc = _snmp_encrypt(*keys->priv, keys->priv_key, engine.boots, engine.time, scoped);
        OPENSSL_cleanse(scoped.data(), scoped.size());
        priv_params = std::move(enc.priv_params);
        msg_data = octets(enc.ciphertext);
    } else {
        msg_data = std::move(scoped);
    }

    const std::size_t mac_len = auth ? _snmp_auth_mac_length(*keys->auth) : 0;
    std::uint8_t flags =
        SNMP_V3_FLAG_REPORTABLE | (auth ? SNMP_V3_FLAG_AUTH : 0) | (priv ? SNMP_V3_FLAG_PRIV : 0);

    Bytes usm_prefix = octets(engine.engine_id) + _snmp_encode_integer(engine.boots) +
                       _snmp_encode_integer(engine.time) + octets(user);
    Bytes mac_element = octets(Bytes(mac_len, '\0'));
    Bytes usm_body = usm_prefix + mac_element + octets(priv_params);
    Bytes usm = sequence(usm_body);
    Bytes usm_octets = octets(usm);

    Bytes global =
        sequence(_snmp_encode_integer(static_cast<std::uint64_t>(msg_id)) +
                 _snmp_encode_integer(SNMP_V3_MAX_MESSAGE_SIZE) + octets(Bytes(1, static_cast<char>(flags))) +
                 _snmp_encode_integer(SNMP_V3_USM_MODEL));
    Bytes body = _snmp_encode_integer(SNMP_V3_VERSION) + global + usm_octets + msg_data;
    Bytes message = sequence(body);
    if (!auth) return message;

    // The HMAC covers the whole message with its own field zeroed; it sits after the outer
    // header, version, global data, both security-parameter headers, the USM fields before it
    // and its own header.
    const std::size_t outer_header = message.size() - body.size();
    const std::size_t octets_header = usm_octets.size() - usm.size();
    const std::size_t seq_header = usm.size() - usm_body.size();
    const std::size_t mac_header = mac_element.size() - mac_len;
    const std::size_t at = outer_header + _snmp_encode_integer(SNMP_V3_VERSION).size() + global.size() +
                           octets_header + seq_header + usm_prefix.size() + mac_header;
    Bytes mac = _snmp_hmac(*keys->auth, keys->auth_key, message);
    message.replace(at, mac_len, mac);
    return message;
}

SnmpV3Envelope _snmp_v3_parse_envelope(std::string_view datagram) {
    SnmpV3Envelope env;
    Tlv outer = expect(datagram, 0, SNMP_TAG_SEQUENCE, "the message");
    std::string_view body = outer.value;
    std::size_t at = 0;
    if (read_integer(body, at, "msgVersion") != SNMP_V3_VERSION) throw SnmpMalformed("not an SNMPv3 message");

    Tlv global = expect(body, at, SNMP_TAG_SEQUENCE, "msgGlobalData");
    at = global.next;
    std::size_t g = 0;
    env.msg_id = read_integer(global.value, g, "msgID");
    read_integer(global.value, g, "msgMaxSize");
    std::string_view flags = read_octets(global.value, g, "msgFlags");
    if (flags.size() != 1) throw SnmpMalformed("SNMPv3 message: msgFlags is not one octet");
    env.flags = static_cast<std::uint8_t>(flags[0]);
    if (read_integer(global.value, g, "msgSecurityModel") != SNMP_V3_USM_MODEL)
        throw SnmpMalformed("SNMPv3 message: not the user-based security model");

    std::string_view usm_octets = read_octets(body, at, "msgSecurityParameters");
    Tlv usm = expect(usm_octets, 0, SNMP_TAG_SEQUENCE, "UsmSecurityParameters");
    std::size_t u = 0;
    env.engine_id = Bytes(read_octets(usm.value, u, "msgAuthoritativeEngineID"));
    env.boots = read_integer(usm.value, u, "msgAuthoritativeEngineBoots");
    env.time = read_integer(usm.value, u, "msgAuthoritativeEngineTime");
    env.user = Bytes(read_octets(usm.value, u, "msgUserName"));
    std::string_view mac = read_octets(usm.value, u, "msgAuthenticationParameters");
    env.auth_params = Bytes(mac);
    env.auth_offset = static_cast<std::size_t>(mac.data() - datagram.data());
    env.priv_params = Bytes(read_octets(usm.value, u, "msgPrivacyParameters"));

    if (env.flags & SNMP_V3_FLAG_PRIV) {
        env.data = Bytes(read_octets(body, at, "encryptedPDU"));
    } else {
        Tlv scoped = expect(body, at, SNMP_TAG_SEQUENCE, "scopedPDU");
        env.data = Bytes(body.substr(at, scoped.next - at));
    }
    return env;
}

std::optional<std::int64_t> _snmp_v3_peek_msg_id(std::string_view datagram) {
    try {
        Tlv outer = expect(datagram, 0, SNMP_TAG_SEQUENCE, "the message");
        std::size_t at = 0;
        if (read_integer(outer.value, at, "msgVersion") != SNMP_V3_VERSION) return std::nullopt;
        Tlv global = expect(outer.value, at, SNMP_TAG_SEQUENCE, "msgGlobalData");
        std::size_t g = 0;
        return read_integer(global.value, g, "msgID");
    } catch (const SnmpError&) {
        return std::nullopt;
    }
}

bool _snmp_v3_may_be_reply(const Ipv4Endpoint& from, const Ipv4Endpoint& peer, std::string_view datagram,
                           std::int64_t msg_id) {
    return from == peer && _snmp_v3_peek_msg_id(datagram) == msg_id;
}

SnmpV3Pdu _snmp_v3_parse_scoped_pdu(std::string_view scoped) {
    Tlv seq = expect(scoped, 0, SNMP_TAG_SEQUENCE, "scopedPDU");
    std::size_t at = 0;
    read_octets(seq.value, at, "contextEngineID");
    read_octets(seq.value, at, "contextName");
    Tlv pdu_tlv = read_strict(seq.value, at);
    if (pdu_tlv.tag < SNMP_PDU_GET_REQUEST || pdu_tlv.tag > SNMP_PDU_REPORT)
        throw SnmpMalformed("SNMPv3 message: the scopedPDU holds no PDU");
    SnmpV3Pdu pdu;
    pdu.type = pdu_tlv.tag;
    std::string_view p = pdu_tlv.value;
    std::size_t q = 0;
    pdu.request_id = read_integer(p, q, "request-id");
    pdu.error_status = read_integer(p, q, "error-status");
    pdu.error_index = read_integer(p, q, "error-index");
    Tlv list = expect(p, q, SNMP_TAG_SEQUENCE, "the varbind list");
    std::size_t v = 0;
    while (v < list.value.size()) {
        Tlv vb = expect(list.value, v, SNMP_TAG_SEQUENCE, "a varbind");
        v = vb.next;
        Tlv name = expect(vb.value, 0, SNMP_TAG_OID, "a varbind name");
        Tlv value = read_strict(vb.value, name.next);
        pdu.varbinds.push_back({_snmp_decode_oid(name.value), value.tag, Bytes(value.value)});
    }
    return pdu;
}

SnmpV3Received _snmp_v3_process_incoming(std::string_view datagram, const SnmpV3Keys* keys) {
    SnmpV3Received r;
    r.envelope = _snmp_v3_parse_envelope(datagram);
    const SnmpV3Envelope& env = r.envelope;
    const bool auth = env.flags & SNMP_V3_FLAG_AUTH;
    const bool priv = env.flags & SNMP_V3_FLAG_PRIV;
    if (priv && !auth) throw SnmpMalformed("SNMPv3 message: privacy without authentication");

    if (auth) {
        if (!keys || !keys->auth) throw SnmpError("SNMPv3 message is authenticated and we hold no key");
        if (env.engine_id != keys->engine_id || env.user != keys->user)
            throw SnmpError("SNMPv3 message for another engine or user");
        const std::size_t mac_len = _snmp_auth_mac_length(*keys->auth);
        if (env.auth_params.size() != mac_len) throw SnmpError("SNMPv3 message: wrong digest length");
        Bytes zeroed(datagram);
        zeroed.replace(env.auth_offset, mac_len, Bytes(mac_len, '\0'));
        Bytes mac = _snmp_hmac(*keys->auth, keys->auth_key, zeroed);
        if (CRYPTO_memcmp(mac.data(), env.auth_params.data(), mac_len) != 0)
            throw SnmpError("SNMPv3 message: wrong digest");
        r.authenticated = true;
    }

    if (priv) {
        if (!keys->priv) throw SnmpError("SNMPv3 message is encrypted and we hold no privacy key");
        Bytes plain = _snmp_decrypt(*keys->priv, keys->priv_key, engine_number(env.boots),
                                    engine_number(env.time), env.priv_params, env.data);
        r.pdu = _snmp_v3_parse_scoped_pdu(plain);
        OPENSSL_cleanse(plain.data(), plain.size());
    } else {
        r.pdu = _snmp_v3_parse_scoped_pdu(env.data);
    }
    return r;
}

}  // namespace tamvik::snmp
