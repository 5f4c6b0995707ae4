# The SNMP v1/v2c codec: element reader, the three response parsers and the value display rules.
tamvik_fuzzer(snmp_codec ${SRC}/snmp/ber.cpp ${SRC}/snmp/snmp_bignum.cpp ${SRC}/snmp/snmp_display.cpp
              ${SRC}/snmp/snmp_messages.cpp ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_snmp_codec.cpp)
target_link_libraries(fuzz_snmp_codec PRIVATE icuuc icudata)
