#include "snmp/walk_handler.h"

#include "server/worker.h"
#include "snmp/snmp_v3_inputs.h"

namespace tamvik::snmp {

namespace {
std::string text_or(const json::Value* v, const char* fallback) {
    if (json::is_empty(v)) return fallback;
    return json::display_text(v);
}
}  // namespace

std::string snmp_walk_result_message(const json::Value& request_id, const std::vector<WalkRow>& rows,
                                     const std::string* error) {
    json::Array results;
    if (!error) {
        results.reserve(rows.size());
        for (const auto& r : rows)
            results.emplace_back(json::object({{"oid", r.oid}, {"type", r.type}, {"value", r.value}}));
    }
    json::Object o =
        json::object({{"type", "snmp_walk_result"}, {"requestId", request_id}, {"results", results}});
    if (error) o.members.emplace_back("error", json::Value(*error));
    return json::dump(o);
}

boost::asio::awaitable<void> _handle_snmp_walk_request(server::TamvikAgent&, server::ConnPtr conn,
                                                       json::Value msg) {
    const json::Value* rid = msg.get("requestId");
    const json::Value request_id = rid ? *rid : json::Value();
    std::string reply;
    try {
        const json::Value* host_v = msg.get("host");
        if (!host_v || host_v->is_null()) throw std::runtime_error("the request names no host");
        std::string host = json::display_text(host_v);
        auto port = json::port_or(msg.get("port"), SNMP_DEFAULT_PORT);
        if (!port) throw std::runtime_error("invalid port: " + json::display_text(msg.get("port")));
        std::string base_oid = text_or(msg.get("baseOid"), "1.3.6.1");
        const json::Value* version = msg.get("version");
        if (version && version->is_string() && version->as_string() == "3") {
            auto walk = [host, p = *port, inputs = _snmp_v3_inputs(msg), base_oid] {
                return snmp_walk_v3(host, p, inputs, base_oid);
            };
            auto rows = co_await server::on_worker(std::move(walk));
            reply = snmp_walk_result_message(request_id, rows, nullptr);
        } else {
            std::string community = text_or(msg.get("community"), "public");
            std::string version_text = text_or(version, "2c");
            auto walk = [host, p = *port, community, version_text, base_oid] {
                return snmp_walk_v1v2c(host, p, community, version_text, base_oid, SNMP_DEFAULT_TIMEOUT_S);
            };
            auto rows = co_await server::on_worker(std::move(walk));
            reply = snmp_walk_result_message(request_id, rows, nullptr);
        }
    } catch (const std::exception& e) {
        std::string error = e.what();
        reply = snmp_walk_result_message(request_id, {}, &error);
    }
    try {
        co_await conn->send(std::move(reply));
    } catch (...) {
        // The connection is gone: the reply is lost, and that ends nothing else.
    }
}

void install_walk_handler(server::TamvikAgent& agent) {
    agent.set_request_handler("snmp_walk_request", &_handle_snmp_walk_request);
}

}  // namespace tamvik::snmp
