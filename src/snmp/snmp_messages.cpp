#include "snmp/snmp_messages.h"

namespace tamvik::snmp {

namespace {

Bytes build_request(std::uint8_t pdu_tag, std::string_view community, int wire_version,
                    const std::vector<std::string_view>& oids, std::uint32_t request_id) {
    Bytes varbinds;
    for (auto oid : oids) {
        Bytes vb = _snmp_encode_oid(oid);
        vb += std::string_view("\x05\x00", 2);
        varbinds += _snmp_tlv(SNMP_TAG_SEQUENCE, vb);
    }
    Bytes pdu = _snmp_encode_integer(request_id);
    pdu += _snmp_encode_integer(0);
    pdu += _snmp_encode_integer(0);
    pdu += _snmp_tlv(SNMP_TAG_SEQUENCE, varbinds);

    Bytes message = _snmp_encode_integer(static_cast<std::uint64_t>(wire_version));
    message += _snmp_tlv(SNMP_TAG_OCTET_STRING, community);
    message += _snmp_tlv(pdu_tag, pdu);
    return _snmp_tlv(SNMP_TAG_SEQUENCE, message);
}

// Position inside a GetResponse after its header, shared by both varbind parsers.
struct ResponseHeader {
    std::string_view pdu;
    std::size_t offset = 0;  // just after the error index
    std::int64_t error_status = 0;
    std::int64_t error_index = 0;
};

ResponseHeader read_response_header(std::string_view datagram) {
    Tlv message = _snmp_read_tlv(datagram, 0);
    if (message.tag != SNMP_TAG_SEQUENCE) throw SnmpMalformed("not a valid SNMP message");
    Tlv version = _snmp_read_tlv(message.value, 0);
    Tlv community = _snmp_read_tlv(message.value, version.next);
    Tlv pdu = _snmp_read_tlv(message.value, community.next);
    if (pdu.tag != SNMP_PDU_GET_RESPONSE) throw SnmpMalformed("not a GetResponse-PDU");
    ResponseHeader h;
    h.pdu = pdu.value;
    Tlv request_id = _snmp_read_tlv(h.pdu, 0);
    Tlv status = _snmp_read_tlv(h.pdu, request_id.next);
    Tlv index = _snmp_read_tlv(h.pdu, status.next);
    h.error_status = _snmp_decode_signed(status.value);
    h.error_index = _snmp_decode_signed(index.value);
    h.offset = index.next;
    return h;
}

}  // namespace

int _snmp_wire_version(std::string_view version_text) {
    return version_text == "1" ? SNMP_WIRE_VERSION_V1 : SNMP_WIRE_VERSION_V2C;
}

Bytes _snmp_build_get_request(std::string_view community, int wire_version, std::string_view oid,
                              std::uint32_t request_id) {
    return build_request(SNMP_PDU_GET_REQUEST, community, wire_version, {oid}, request_id);
}

Bytes _snmp_build_getnext_request(std::string_view community, int wire_version, std::string_view oid,
                                  std::uint32_t request_id) {
    return build_request(SNMP_PDU_GET_NEXT_REQUEST, community, wire_version, {oid}, request_id);
}

Bytes _snmp_build_multi_get_request(std::string_view community, int wire_version,
                                    const std::vector<std::string>& oids, std::uint32_t request_id) {
    std::vector<std::string_view> views(oids.begin(), oids.end());
    return build_request(SNMP_PDU_GET_REQUEST, community, wire_version, views, request_id);
}

std::optional<std::int64_t> _snmp_parse_get_response(std::string_view datagram) {
    try {
        Tlv message = _snmp_read_tlv(datagram, 0);
        if (message.tag != SNMP_TAG_SEQUENCE) return std::nullopt;
        Tlv version = _snmp_read_tlv(message.value, 0);
        Tlv community = _snmp_read_tlv(message.value, version.next);
        Tlv pdu = _snmp_read_tlv(message.value, community.next);
        if (pdu.tag != SNMP_PDU_GET_RESPONSE) return std::nullopt;
        Tlv request_id = _snmp_read_tlv(pdu.value, 0);
        Tlv status = _snmp_read_tlv(pdu.value, request_id.next);
        return _snmp_decode_signed(status.value);
    } catch (const SnmpTruncated&) {
        return std::nullopt;
    }
}

GetNextResponse _snmp_parse_getnext_response(std::string_view datagram) {
    ResponseHeader h = read_response_header(datagram);
    GetNextResponse r;
    r.error_status = h.error_status;
    if (h.error_status != 0) return r;
    Tlv list = _snmp_read_tlv(h.pdu, h.offset);
    Tlv varbind = _snmp_read_tlv(list.value, 0);
    Tlv name = _snmp_read_tlv(varbind.value, 0);
    if (name.tag != SNMP_TAG_OID) throw SnmpMalformed("varbind name is not an OID");
    Tlv value = _snmp_read_tlv(varbind.value, name.next);
    r.oid = _snmp_decode_oid(name.value);
    r.tag = value.tag;
    r.value = Bytes(value.value);
    return r;
}

MultiGetResponse _snmp_parse_multi_get_response(std::string_view datagram) {
    ResponseHeader h = read_response_header(datagram);
    MultiGetResponse r;
    r.error_status = h.error_status;
    r.error_index = h.error_index;
    Tlv list = _snmp_read_tlv(h.pdu, h.offset);
    std::size_t offset = 0;
    while (offset < list.value.size()) {
        Tlv varbind = _snmp_read_tlv(list.value, offset);
        if (varbind.tag != SNMP_TAG_SEQUENCE) break;
        offset = varbind.next;
        Tlv name = _snmp_read_tlv(varbind.value, 0);
        VarbindRecord rec;
        rec.oid = _snmp_decode_oid(name.value);
        if (h.error_status == 0) {
            Tlv value = _snmp_read_tlv(varbind.value, name.next);
            if (!_snmp_is_end_tag(value.tag)) {
                rec.tag = value.tag;
                rec.value = Bytes(value.value);
            }
        }
        r.varbinds.push_back(std::move(rec));
    }
    return r;
}

std::optional<std::int64_t> _snmp_read_request_id(std::string_view datagram) {
    try {
        Tlv message = _snmp_read_tlv(datagram, 0);
        if (message.tag != SNMP_TAG_SEQUENCE) return std::nullopt;
        Tlv version = _snmp_read_tlv(message.value, 0);
        Tlv community = _snmp_read_tlv(message.value, version.next);
        Tlv pdu = _snmp_read_tlv(message.value, community.next);
        Tlv id = _snmp_read_tlv(pdu.value, 0);
        // A cut-off id could match by accident; only a whole INTEGER counts.
        if (id.tag != SNMP_TAG_INTEGER || id.value.empty() || id.next > pdu.value.size()) return std::nullopt;
        return _snmp_decode_signed(id.value);
    } catch (const SnmpTruncated&) {
        return std::nullopt;
    }
}

}  // namespace tamvik::snmp
