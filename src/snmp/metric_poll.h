// The metric pass: which devices are due, what one device's fetch reads from its record, and the
// metric_values message. The pass itself and its task are TamvikAgent::_metrics_once/_metrics_loop.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "server/json.h"
#include "snmp/snmp_v3.h"

namespace tamvik::snmp {

inline constexpr int METRICS_TICK_SECONDS = 60;
// A device is due this long before its interval is complete, so that a pass that starts a
// little early does not push it back by a whole tick.
inline constexpr double METRICS_DUE_MARGIN_S = 5.0;

struct MetricEntry {
    json::Value id;
    std::string oid;
};

// A record the pass can poll: the parts it needs to choose it and to reach it.
struct MetricDevice {
    json::Value id;
    std::int64_t interval_s = 0;
    std::string address;
    int port = 0;
};

// What one fetch reads, copied out of the record so that it stays valid on the worker thread
// whatever happens to the device list or the pass meanwhile.
struct MetricJob {
    json::Value device_id;
    std::string address;
    int port = 0;
    bool v3 = false;
    std::string community;
    std::string version;
    SnmpV3Inputs v3_inputs;
    std::vector<MetricEntry> metrics;
};

struct MetricReading {
    json::Value metric_id;
    std::string value;
};

// checkType "snmp" with a `metrics` that is not an empty value.
bool _has_metrics(const json::Value& record);

// The device's id, interval, address and port; or why the record cannot be polled (no `id`,
// no text `ipAddress`, an interval or port that does not convert, `metrics` not a list).
std::variant<MetricDevice, std::string> _read_metric_device(const json::Value& record,
                                                            std::int64_t default_interval_s);

// The fetch of a due device. Entries without `id` or text `oid` are dropped, each with a warning.
MetricJob _metric_job(const json::Value& record, const MetricDevice& device);

// (device id, the values in `metrics` order, entries without a value left out). Blocks; never
// throws for anything the device does.
std::pair<json::Value, std::vector<MetricReading>> _fetch_one(const MetricJob& job);

std::string metric_values_message(const json::Value& device_id, const std::vector<MetricReading>& values);

}  // namespace tamvik::snmp
