#include "discovery/scan_handler.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>

#include "app/log.h"
#include "discovery/local_networks.h"
#include "server/worker.h"

namespace tamvik::discovery {

namespace {

json::Value text_or_null(const std::optional<std::string>& v) {
    return v ? json::Value(*v) : json::Value();
}

json::Value host_entry_json(const HostEntry& h) {
    json::Array ports;
    for (int p : h.ports)
        ports.emplace_back(p);
    json::Value snmp;
    if (h.snmp)
        snmp = json::object({{"sysDescr", h.snmp->sys_descr},
                             {"sysObjectId", text_or_null(h.snmp->sys_object_id)},
                             {"sysName", text_or_null(h.snmp->sys_name)}});
    return json::object({{"ip", h.ip},
                         {"mac", text_or_null(h.mac)},
                         {"hostname", text_or_null(h.hostname)},
                         {"ports", ports},
                         {"ping", h.ping},
                         {"snmp", snmp}});
}

double monotonic_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string text_or(const json::Value* v, const char* fallback) {
    return json::is_empty(v) ? std::string(fallback) : json::display_text(v);
}

// The flag belongs to the agent loop; this clears it however the handler ends.
struct ScanRunning {
    explicit ScanRunning(server::TamvikAgent& a) : agent(a) { agent._scan_running = true; }
    ~ScanRunning() { agent._scan_running = false; }
    ScanRunning(const ScanRunning&) = delete;
    ScanRunning& operator=(const ScanRunning&) = delete;
    server::TamvikAgent& agent;
};

}  // namespace

std::string scan_progress_message(const json::Value& scan_id, std::size_t checked, std::size_t total,
                                  std::size_t found, std::string_view phase) {
    return json::dump(json::object({{"type", "scan_progress"},
                                    {"scanId", scan_id},
                                    {"checked", checked},
                                    {"total", total},
                                    {"found", found},
                                    {"phase", phase}}));
}

std::string scan_result_message(const json::Value& scan_id, const ScanReport& report) {
    json::Array hosts;
    hosts.reserve(report.hosts.size());
    for (const auto& h : report.hosts)
        hosts.push_back(host_entry_json(h));
    return json::dump(json::object({{"type", "scan_result"},
                                    {"scanId", scan_id},
                                    {"cidr", report.cidr},
                                    {"total", report.total},
                                    {"hosts", hosts}}));
}

std::string scan_error_message(const json::Value& scan_id, const std::string& error) {
    return json::dump(json::object(
        {{"type", "scan_result"}, {"scanId", scan_id}, {"hosts", json::Array()}, {"error", error}}));
}

namespace {

// Steps from choosing the range to the finished report; every failure escapes to the caller.
boost::asio::awaitable<ScanReport> run_requested_scan(server::ConnPtr conn, json::Value msg,
                                                      json::Value scan_id) {
    auto loop = co_await boost::asio::this_coro::executor;
    std::string cidr;
    const json::Value* cidr_v = msg.get("cidr");
    if (json::is_empty(cidr_v)) {
        auto list = [] { return local_networks(); };
        auto networks = co_await server::on_worker(std::move(list));
        if (networks.empty()) throw std::runtime_error(std::string(SCAN_NO_NETWORK_TEXT));
        cidr = networks.front();
    } else {
        cidr = json::display_text(cidr_v);
    }
    log_info("Network scan requested: %s", cidr);
    std::string community = text_or(msg.get("community"), "");
    std::string version = text_or(msg.get("version"), "2c");

    // Reports are posted to the agent loop and not waited for; one whose connection has
    // closed is dropped.
    auto gate = std::make_shared<ProgressGate>();
    ScanProgress progress = [loop, conn, gate, scan_id](std::size_t checked, std::size_t total,
                                                        std::size_t found, std::string_view phase) {
        if (!gate->admit(monotonic_s(), checked, total)) return;
        auto send = [conn, text = scan_progress_message(scan_id, checked, total, found,
                                                        phase)]() -> boost::asio::awaitable<void> {
            co_await conn->send(text);
        };
        boost::asio::co_spawn(loop, std::move(send), [](std::exception_ptr) {});
    };
    auto scan = [cidr, community, version, progress] {
        return scan_network(cidr, community, version, progress);
    };
    co_return co_await server::on_worker(std::move(scan));
}

}  // namespace

boost::asio::awaitable<void> _handle_scan_request(server::TamvikAgent& agent, server::ConnPtr conn,
                                                  json::Value msg) {
    const json::Value* sid = msg.get("scanId");
    const json::Value scan_id = sid ? *sid : json::Value();
    if (agent._scan_running) {
        co_await conn->send(scan_error_message(scan_id, std::string(SCAN_BUSY_TEXT)));
        co_return;
    }
    ScanRunning running(agent);
    std::exception_ptr failure;
    try {
        ScanReport report = co_await run_requested_scan(conn, std::move(msg), scan_id);
        log_info("Network scan finished: %d host(s) on %s", report.hosts.size(), report.cidr);
        co_await conn->send(scan_result_message(scan_id, report));
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) co_return;
    std::string error = failure_text(failure);
    log_warning("Network scan failed: %s", error);
    co_await conn->send(scan_error_message(scan_id, error));
}

void install_discovery_handlers(server::TamvikAgent& agent) {
    agent.set_request_handler("local_networks_request", &_handle_local_networks_request);
    agent.set_request_handler("scan_network_request", &_handle_scan_request);
}

}  // namespace tamvik::discovery
