#include "snmp/snmp_v3_inputs.h"

namespace tamvik::snmp {

namespace {

std::optional<std::string> text(const json::Value& source, const char* key) {
    const json::Value* v = source.get(key);
    if (!v || v->is_null()) return std::nullopt;
    return json::display_text(v);
}

std::optional<std::string> secret(const json::Value& source, const char* key) {
    const json::Value* v = source.get(key);
    if (json::is_empty(v)) return std::nullopt;
    return json::display_text(v);
}

}  // namespace

SnmpV3Inputs _snmp_v3_inputs(const json::Value& source) {
    return {text(source, "username"),  text(source, "securityLevel"), text(source, "authProtocol"),
            secret(source, "authKey"), text(source, "privProtocol"),  secret(source, "privKey")};
}

}  // namespace tamvik::snmp
