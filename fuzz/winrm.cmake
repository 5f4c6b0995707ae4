# What a WinRM host sends back: the HTTP response parser, the sealed-message framing, the XML
# reader and the reading of WS-Management replies.
tamvik_fuzzer(winrm_reply ${SRC}/winrm/winrm_http.cpp ${SRC}/winrm/winrm_wire.cpp ${SRC}/winrm/winrm_xml.cpp
              ${SRC}/winrm/winrm_soap.cpp ${SRC}/checks/probe_socket.cpp ${SRC}/platform/posix/net_posix.cpp
              ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_winrm_reply.cpp)
target_link_libraries(fuzz_winrm_reply PRIVATE crypto)
