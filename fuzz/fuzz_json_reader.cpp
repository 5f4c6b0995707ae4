// Feeds arbitrary frames to the JSON reader and the reading helpers that every handler uses,
// and checks that whatever parses also survives a write and a second read unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

#include "app/utf8.h"
#include "server/json.h"

using namespace tamvik::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    Value v;
    try {
        v = parse(text);
    } catch (const ParseError&) {
        std::string s = tamvik::utf8_sanitize(text);
        (void)dump(Value(s));
        return 0;
    }
    std::string written = dump(v);
    Value again = parse(written);
    if (!(again == v)) std::abort();
    // Copies of parsed values must stay whole after the parsed frame is gone.
    std::vector<Value> kept;
    if (v.is_object())
        for (MemberRef m : std::as_const(v).as_object())
            kept.push_back(m.second);
    if (v.is_array()) kept.assign(std::as_const(v).as_array().begin(), std::as_const(v).as_array().end());
    Value reference = parse(written);
    v = Value();
    std::size_t i = 0;
    if (reference.is_object())
        for (MemberRef m : std::as_const(reference).as_object())
            if (!(kept[i++] == m.second)) std::abort();
    if (reference.is_array())
        for (const Value& e : std::as_const(reference).as_array())
            if (!(kept[i++] == e)) std::abort();
    v = std::move(reference);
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
