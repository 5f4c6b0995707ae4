// Feeds raw datagrams to the SNMP codec exactly as they come off the socket. Parse failures
// are expected; crashes, sanitizer reports and views outside the input are not.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "snmp/ber.h"
#include "snmp/snmp_display.h"
#include "snmp/snmp_messages.h"

using namespace tamvik::snmp;

namespace {

void check_inside(std::string_view outer, std::string_view inner) {
    if (inner.empty()) return;
    if (inner.data() < outer.data() || inner.data() + inner.size() > outer.data() + outer.size())
        std::abort();
}

// Walks every element at the top level and one level down, as the parsers' loops do.
void walk_elements(std::string_view data, int depth) {
    std::size_t offset = 0;
    for (int i = 0; i < 64 && offset < data.size(); ++i) {
        Tlv t;
        try {
            t = _snmp_read_tlv(data, offset);
        } catch (const SnmpTruncated&) {
            return;
        }
        check_inside(data, t.value);
        if (t.next <= offset) std::abort();  // the reader always moves forward
        try {
            (void)_snmp_decode_value(t.tag, t.value);
        } catch (const SnmpError&) {
            // A value the codec refuses (cut short, or an OID too wide to be real).
        }
        if (depth > 0) walk_elements(t.value, depth - 1);
        offset = t.next;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    std::string_view data(reinterpret_cast<const char*>(bytes), size);

    (void)_snmp_parse_get_response(data);
    (void)_snmp_read_request_id(data);
    try {
        GetNextResponse r = _snmp_parse_getnext_response(data);
        if (r.error_status == 0 && (!r.oid || !r.tag || !r.value)) std::abort();
        if (r.tag) (void)_snmp_decode_value(*r.tag, *r.value);
    } catch (const SnmpError&) {
    }
    try {
        MultiGetResponse r = _snmp_parse_multi_get_response(data);
        for (const auto& v : r.varbinds)
            if (v.tag) (void)_snmp_decode_value(*v.tag, *v.value);
    } catch (const SnmpError&) {
    }
    walk_elements(data, 3);
    if (size > 0) {
        try {
            (void)_snmp_decode_value(bytes[0], data.substr(1));
        } catch (const SnmpError&) {
        }
    }
    return 0;
}
