#!/usr/bin/python3
"""snmpd `pass` handler serving values that snmpd's own MIB modules never produce:
Counter64 beyond 2^63, binary and long OCTET STRINGs, extreme INTEGER and Gauge32 values.
Called by snmpd as: snmp_pass.py -g OID | -n OID"""
import sys

BASE = (1, 3, 6, 1, 4, 1, 99999)
ROWS = [
    (1, "counter64", "18446744073709551615"),
    (2, "counter64", "9223372036854775808"),
    (3, "octet", "ff fe 00 41"),
    (4, "octet", " ".join("%02x" % (i % 256) for i in range(300))),
    (5, "integer", "-2147483648"),
    (6, "integer", "2147483647"),
    (7, "gauge", "4294967295"),
    (8, "ipaddress", "10.0.0.1"),
    (9, "objectid", ".1.3.6.1.4.1.99999.1"),
    (10, "timeticks", "4294967295"),
    (11, "string", "plain text"),
]
TABLE = [(BASE + (n, 0), t, v) for n, t, v in ROWS]


def main():
    if len(sys.argv) < 3:
        return
    mode = sys.argv[1]
    asked = tuple(int(p) for p in sys.argv[2].split(".") if p)
    for oid, typ, value in TABLE:
        if (mode == "-g" and oid == asked) or (mode == "-n" and oid > asked):
            print("." + ".".join(map(str, oid)))
            print(typ)
            print(value)
            return


main()
