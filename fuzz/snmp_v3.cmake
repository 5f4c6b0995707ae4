# SNMPv3 replies: the message and USM parser, HMAC verification, decryption and the scopedPDU,
# then the client's values and their display rule.
tamvik_fuzzer(snmp_v3 ${SRC}/snmp/ber.cpp ${SRC}/snmp/snmp_bignum.cpp ${SRC}/snmp/snmp_display.cpp
              ${SRC}/snmp/snmp_messages.cpp ${SRC}/snmp/snmp_exchange.cpp ${SRC}/platform/posix/net_posix.cpp ${SRC}/snmp/snmp_usm.cpp
              ${SRC}/snmp/snmp_v3_message.cpp ${SRC}/snmp/snmp_v3_client.cpp ${SRC}/snmp/snmp_v3.cpp
              ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_snmp_v3.cpp)
target_link_libraries(fuzz_snmp_v3 PRIVATE crypto icuuc icudata)
