#include "snmp/snmp_v3.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>

#include "snmp/snmp_display.h"
#include "snmp/snmp_v3_client.h"

namespace tamvik::snmp {

namespace {

using Clock = SnmpV3Client::Clock;

bool has_text(const std::optional<std::string>& v) {
    return v && !v->empty();
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

Clock::time_point after(Clock::time_point start, double seconds) {
    if (!std::isfinite(seconds) || seconds <= 0) return start;
    return start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// The OID's numbers as written, empty pieces dropped and leading zeros ignored, so that base
// and reply compare as numbers.
std::vector<std::string> oid_pieces(std::string_view oid) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos <= oid.size()) {
        std::size_t dot = oid.find('.', pos);
        if (dot == std::string_view::npos) dot = oid.size();
        if (dot > pos) {
            std::string_view p = oid.substr(pos, dot - pos);
            while (p.size() > 1 && p[0] == '0')
                p.remove_prefix(1);
            out.emplace_back(p);
        }
        pos = dot + 1;
    }
    return out;
}

// Numeric comparison of decimal texts without leading zeros.
int compare_number(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

bool oid_less(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        int c = compare_number(a[i], b[i]);
        if (c != 0) return c < 0;
    }
    return a.size() < b.size();
}

bool in_subtree(const std::vector<std::string>& base, const std::vector<std::string>& oid) {
    return oid.size() > base.size() && std::equal(base.begin(), base.end(), oid.begin());
}

}  // namespace

SnmpV3Credentials _snmp_v3_credentials(const SnmpV3Inputs& in) {
    SnmpV3Credentials c;
    c.username = in.username;
    const std::string level = in.security_level.value_or("");
    if (level != "noAuthNoPriv" && has_text(in.auth_key))
        c.auth = SnmpV3Secret{*in.auth_key, in.auth_protocol};
    if (level == "authPriv" && has_text(in.priv_key)) c.priv = SnmpV3Secret{*in.priv_key, in.priv_protocol};
    return c;
}

std::optional<SnmpV3Value> _snmp_v3_value(std::uint8_t tag, std::string_view bytes) {
    if (_snmp_is_end_tag(tag)) return std::nullopt;
    switch (tag) {
        case SNMP_TAG_OCTET_STRING:
            return SnmpV3Octets{std::string(bytes)};
        case SNMP_TAG_INTEGER:
            return SnmpV3Integer{_snmp_decode_value(tag, bytes).text};
        case SNMP_TAG_OID:
            return std::string(_snmp_decode_oid(bytes));
        default: {
            DisplayValue d = _snmp_decode_value(tag, bytes);
            return SnmpV3OtherValue{d.type, d.text};
        }
    }
}

bool _snmp_oid_like(std::string_view text) {
    std::size_t groups = 0, i = 0;
    for (;;) {
        std::size_t digits = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            ++i;
            ++digits;
        }
        if (digits == 0) return false;
        if (i == text.size()) return groups > 0;
        if (text[i] != '.') return false;
        ++i;
        ++groups;
    }
}

SnmpV3Display _format_snmp_v3_value(const SnmpV3Value& value) {
    struct Visitor {
        SnmpV3Display operator()(const SnmpV3Octets& o) const {
            return {"OCTET STRING", _snmp_octets_display(o.bytes)};
        }
        SnmpV3Display operator()(bool b) const { return {"INTEGER", b ? "1" : "0"}; }
        SnmpV3Display operator()(const SnmpV3Integer& i) const { return {"INTEGER", i.decimal}; }
        SnmpV3Display operator()(const std::string& text) const {
            if (_snmp_oid_like(text)) return {"OID", text};
            return {"TEXT", text};
        }
        SnmpV3Display operator()(const SnmpV3OtherValue& o) const {
            std::string kind = o.kind;
            for (char& c : kind)
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            return {kind, o.text};
        }
    };
    return std::visit(Visitor{}, value);
}

checks::ProbeResult check_snmp_v3(const std::string& address, int port, const SnmpV3Inputs& inputs,
                                  const std::optional<std::string>& oid, double timeout_s) {
    const auto start = Clock::now();
    try {
        SnmpV3Client client(address, port, _snmp_v3_credentials(inputs), after(start, timeout_s));
        client.request(SNMP_PDU_GET_REQUEST, {oid ? *oid : std::string(SNMP_SYS_UPTIME_OID)});
        return checks::ProbeResult::up_after(ms_since(start));
    } catch (...) {
        return checks::ProbeResult::down();
    }
}

std::vector<WalkRow> snmp_walk_v3(const std::string& address, int port, const SnmpV3Inputs& inputs,
                                  const std::string& base_oid) {
    const auto start = Clock::now();
    try {
        SnmpV3Client client(address, port, _snmp_v3_credentials(inputs),
                            after(start, SNMP_WALK_TIME_BUDGET_S + 5.0));
        const auto deadline = after(Clock::now(), SNMP_WALK_TIME_BUDGET_S);
        const std::vector<std::string> base = oid_pieces(base_oid);
        std::vector<std::string> current = base;
        std::string current_text = base_oid;
        std::vector<WalkRow> rows;
        for (;;) {
            SnmpV3Pdu pdu = client.request(SNMP_PDU_GET_NEXT_REQUEST, {current_text});
            if (pdu.error_status != 0 || pdu.varbinds.empty()) break;
            const SnmpV3Varbind& vb = pdu.varbinds.front();
            auto value = _snmp_v3_value(vb.tag, vb.value);
            if (!value) break;  // endOfMibView and its sisters
            std::vector<std::string> got = oid_pieces(vb.oid);
            // The end of the subtree, or a device that stops going forward.
            if (!in_subtree(base, got) || !oid_less(current, got)) break;
            if (Clock::now() > deadline || rows.size() >= SNMP_WALK_MAX_RESULTS) break;
            SnmpV3Display d = _format_snmp_v3_value(*value);
            rows.push_back({vb.oid, std::move(d.type), std::move(d.text)});
            current = std::move(got);
            current_text = vb.oid;
        }
        return rows;
    } catch (...) {
        return {};
    }
}

std::vector<MetricValue> fetch_snmp_metric_values_v3(const std::string& address, int port,
                                                     const SnmpV3Inputs& inputs,
                                                     const std::vector<std::string>& oids, double timeout_s) {
    const auto start = Clock::now();
    if (oids.empty()) return {};
    try {
        SnmpV3Client client(address, port, _snmp_v3_credentials(inputs), after(start, timeout_s));
        SnmpV3Pdu pdu = client.request(SNMP_PDU_GET_REQUEST, oids);
        if (pdu.error_status != 0) throw SnmpV3Failure("the device answered with an error status");
        std::vector<MetricValue> out;
        const std::size_t n = std::min(oids.size(), pdu.varbinds.size());
        out.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            auto value = _snmp_v3_value(pdu.varbinds[i].tag, pdu.varbinds[i].value);
            std::optional<std::string> text;
            if (value) text = _format_snmp_v3_value(*value).text;
            out.push_back({oids[i], std::move(text)});
        }
        return out;
    } catch (...) {
        std::vector<MetricValue> out;
        out.reserve(oids.size());
        for (const auto& o : oids)
            out.push_back({o, std::nullopt});
        return out;
    }
}

}  // namespace tamvik::snmp
