// One fetched metric value: the OID as requested and its display text, none when the device gave
// no value (an empty text is a value).
#pragma once

#include <optional>
#include <string>

namespace tamvik::snmp {

inline constexpr double SNMP_METRIC_FETCH_TIMEOUT_S = 5.0;

struct MetricValue {
    std::string oid;
    std::optional<std::string> value;

    bool operator==(const MetricValue&) const = default;
};

}  // namespace tamvik::snmp
