// The metrics task: every METRICS_TICK_SECONDS, one pass over the devices whose metric interval
// has passed, all fetched at once on the worker pool, then one metric_values per device.
#include "snmp/metric_poll.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <map>
#include <memory>

#include "app/log.h"
#include "app/settings.h"
#include "checks/dispatch.h"
#include "server/agent.h"
#include "server/worker.h"
#include "snmp/metrics_fetch.h"
#include "snmp/snmp_v1v2c.h"
#include "snmp/snmp_v3_inputs.h"

namespace tamvik::snmp {

namespace {

bool is_text(const json::Value* v, std::string_view text) {
    return v && v->is_string() && v->as_string() == text;
}

std::string text_or(const json::Value* v, const char* fallback) {
    return json::is_empty(v) ? std::string(fallback) : json::display_text(v);
}

}  // namespace

bool _has_metrics(const json::Value& record) {
    return is_text(record.get("checkType"), "snmp") && !json::is_empty(record.get("metrics"));
}

std::variant<MetricDevice, std::string> _read_metric_device(const json::Value& record,
                                                            std::int64_t default_interval_s) {
    MetricDevice d;
    const json::Value* id = record.get("id");
    if (!id) return std::string("device record has no 'id'");
    d.id = *id;
    const json::Value* ip = record.get("ipAddress");
    if (!ip || !ip->is_string()) return std::string("device record has no 'ipAddress'");
    d.address = ip->as_string();
    const json::Value* interval_v = record.get("metricsIntervalSeconds");
    auto interval = json::whole_number_or(interval_v, default_interval_s);
    if (!interval) return "'metricsIntervalSeconds' is not a whole number: " + json::display_text(interval_v);
    d.interval_s = *interval;
    const json::Value* port_v = record.get("port");
    auto port = json::port_or(port_v, SNMP_DEFAULT_PORT);
    if (!port) return "device record has an invalid port: " + json::display_text(port_v);
    d.port = *port;
    if (!record.get("metrics")->is_array()) return std::string("'metrics' is not a list");
    return d;
}

MetricJob _metric_job(const json::Value& record, const MetricDevice& device) {
    MetricJob job;
    job.device_id = device.id;
    job.address = device.address;
    job.port = device.port;
    const json::Value* version = record.get("snmpVersion");
    job.v3 = is_text(version, "3");
    if (job.v3) {
        // An absent or unusable snmpV3 reads as an empty object: polled with no credentials.
        const json::Value* block = record.get("snmpV3");
        job.v3_inputs = _snmp_v3_inputs(block ? *block : json::Value());
    } else {
        job.community = text_or(record.get("snmpCommunity"), "public");
        job.version = text_or(version, "2c");
    }
    const json::Array& entries = record.get("metrics")->as_array();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const json::Value* id = entries[i].get("id");
        const json::Value* oid = entries[i].get("oid");
        const char* missing = !id ? "id" : (!oid || !oid->is_string()) ? "oid" : nullptr;
        if (missing) {
            log_warning("Metric %d of device %s dropped: it has no '%s'", i + 1, checks::device_label(record),
                        missing);
            continue;
        }
        job.metrics.push_back(MetricEntry{*id, oid->as_string()});
    }
    return job;
}

std::pair<json::Value, std::vector<MetricReading>> _fetch_one(const MetricJob& job) {
    std::vector<MetricReading> readings;
    if (job.metrics.empty()) return {job.device_id, readings};
    std::vector<std::string> oids;
    oids.reserve(job.metrics.size());
    for (const MetricEntry& m : job.metrics)
        oids.push_back(m.oid);
    std::vector<MetricValue> values =
        job.v3 ? fetch_snmp_metric_values_v3(job.address, job.port, job.v3_inputs, oids,
                                             SNMP_METRIC_FETCH_TIMEOUT_S)
               : fetch_snmp_metric_values_v1v2c(job.address, job.port, job.community, job.version, oids,
                                                SNMP_METRIC_FETCH_TIMEOUT_S);
    std::map<std::string, std::optional<std::string>> by_oid;
    for (MetricValue& v : values)
        by_oid.insert_or_assign(std::move(v.oid), std::move(v.value));
    for (const MetricEntry& m : job.metrics) {
        auto it = by_oid.find(m.oid);
        if (it != by_oid.end() && it->second) readings.push_back(MetricReading{m.id, *it->second});
    }
    return {job.device_id, std::move(readings)};
}

std::string metric_values_message(const json::Value& device_id, const std::vector<MetricReading>& values) {
    json::Array list;
    list.reserve(values.size());
    for (const MetricReading& r : values)
        list.emplace_back(json::object({{"metricId", r.metric_id}, {"value", r.value}}));
    return json::dump(json::object({{"type", "metric_values"}, {"deviceId", device_id}, {"values", list}}));
}

}  // namespace tamvik::snmp

namespace tamvik::server {

asio::awaitable<void> TamvikAgent::_metrics_once(ConnPtr conn) {
    const double now =
        std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    auto list = devices();
    std::vector<snmp::MetricJob> jobs;
    for (const json::Value& record : *list) {
        if (!snmp::_has_metrics(record)) continue;
        auto read = snmp::_read_metric_device(record, settings().metrics_interval);
        if (const std::string* problem = std::get_if<std::string>(&read)) {
            // One unusable record must not cost every other device its metrics.
            log_warning("Metrics of device %s left out: %s", checks::device_label(record), *problem);
            continue;
        }
        const snmp::MetricDevice& device = std::get<snmp::MetricDevice>(read);
        auto last = _metrics_last_polled.find(device_key(device.id));
        if (last != _metrics_last_polled.end() &&
            now - last->second < static_cast<double>(device.interval_s) - snmp::METRICS_DUE_MARGIN_S)
            continue;
        jobs.push_back(snmp::_metric_job(record, device));
    }
    if (jobs.empty()) co_return;
    // Stamped before any fetch starts: a device that fails is not asked again before its interval.
    for (const snmp::MetricJob& job : jobs)
        _metrics_last_polled[device_key(job.device_id)] = now;

    auto shared = std::make_shared<const std::vector<snmp::MetricJob>>(std::move(jobs));
    auto fetch = [shared](std::size_t i) { return snmp::_fetch_one((*shared)[i]); };
    auto outcomes = co_await on_worker_each(shared->size(), std::move(fetch));
    for (const auto& outcome : outcomes) {
        if (!outcome.value || outcome.value->second.empty()) continue;
        co_await conn->send(snmp::metric_values_message(outcome.value->first, outcome.value->second));
    }
}

asio::awaitable<void> TamvikAgent::_metrics_loop(ConnPtr conn) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    for (;;) {
        timer.expires_after(std::chrono::seconds(snmp::METRICS_TICK_SECONDS));
        co_await timer.async_wait(asio::use_awaitable);
        co_await _metrics_once(conn);
    }
}

}  // namespace tamvik::server
