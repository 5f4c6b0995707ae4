# The trap parser, fed whole datagrams as the listener receives them.
tamvik_fuzzer(snmp_trap ${SRC}/snmp/ber.cpp ${SRC}/snmp/snmp_bignum.cpp ${SRC}/snmp/snmp_trap.cpp
              ${SRC}/server/json.cpp ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_snmp_trap.cpp)
