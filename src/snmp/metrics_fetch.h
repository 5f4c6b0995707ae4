// Metric values from SNMP v1/v2c devices: multi-OID GETs in batches, with a retry that drops
// the one OID a device rejects by its error index. Blocking; run on a worker thread.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "snmp/metric_value.h"

namespace tamvik::snmp {

inline constexpr std::size_t SNMP_METRICS_BATCH_SIZE = 25;

// Decoded reply OID text -> display text; none where the device gave no value. Every OID of the
// batch that did not get an entry from a reply is present with none. Never throws.
std::map<std::string, std::optional<std::string>> _fetch_snmp_batch_v1v2c(
    const std::string& address, int port, const std::string& community, int wire_version,
    const std::vector<std::string>& oids, double timeout_s);

// One entry per requested OID, in request order. A requested text must equal the decoded reply
// text exactly to get its value (".1.3.6.1..." never does). Never throws.
std::vector<MetricValue> fetch_snmp_metric_values_v1v2c(const std::string& address, int port,
                                                        const std::string& community,
                                                        const std::string& version,
                                                        const std::vector<std::string>& oids,
                                                        double timeout_s = SNMP_METRIC_FETCH_TIMEOUT_S);

}  // namespace tamvik::snmp
