// Feeds arbitrary frames to the JSON reader and the reading helpers that every handler uses,
// and checks that whatever parses also survives a write and a second read unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "server/json.h"

using namespace tamvik::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    Value v;
    try {
        v = parse(text);
    } catch (const ParseError&) {
        std::string s = sanitize_utf8(text);
        (void)dump(Value(s));
        return 0;
    }
    std::string written = dump(v);
    Value again = parse(written);
    if (!(again == v)) std::abort();
    if (v.is_object()) {
        for (const auto& [key, member] : v.as_object().members) {
            (void)is_empty(&member);
            (void)whole_number(&member);
            (void)port_or(&member, 161);
            (void)display_text(&member);
        }
    }
    return 0;
}
