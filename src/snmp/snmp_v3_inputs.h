// The six SNMPv3 inputs read from the server's JSON: a device's `snmpV3` object or a walk request.
#pragma once

#include "server/json.h"
#include "snmp/snmp_v3.h"

namespace tamvik::snmp {

// Absent and null members give none; the keys also give none for every other empty value, so
// that a key of false or 0 is no key at all. Everything else is taken as its text.
SnmpV3Inputs _snmp_v3_inputs(const json::Value& source);

}  // namespace tamvik::snmp
