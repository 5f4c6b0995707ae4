tamvik_fuzzer(json_reader ${SRC}/server/json.cpp ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_json_reader.cpp)
