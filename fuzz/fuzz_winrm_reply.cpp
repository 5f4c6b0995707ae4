// Feeds arbitrary bytes to every reader of a WinRM reply, as one HTTP response in pieces, as
// a sealed body and as a SOAP envelope; whatever the XML reader accepts must survive being
// written out and read again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "winrm/winrm_http.h"
#include "winrm/winrm_soap.h"
#include "winrm/winrm_wire.h"
#include "winrm/winrm_xml.h"

using namespace tamvik::checks;

namespace {

std::string write(const xml::Element& e) {
    std::string s = "<" + e.name;
    for (const auto& [k, v] : e.attributes)
        s += " " + k + "=\"" + xml::escape(v) + "\"";
    s += ">" + xml::escape(e.text);
    for (const auto& c : e.children)
        s += write(c);
    return s + "</" + e.name + ">";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);

    HttpResponseParser parser;
    std::size_t pos = 0, step = size > 0 ? 1 + data[0] % 97 : 1;
    auto state = HttpResponseParser::State::incomplete;
    while (pos < size && state == HttpResponseParser::State::incomplete) {
        std::size_t used = 0;
        state = parser.feed(bytes.substr(pos, step), used);
        if (used > step) std::abort();
        pos += used;
    }
    if (state == HttpResponseParser::State::complete && parser.response().body.size() > HTTP_MAX_BODY_BYTES)
        std::abort();

    if (auto parts = unframe_sealed(bytes))
        for (const auto& p : *parts)
            if (p.token.size() != NTLM_SIGNATURE_SIZE + p.plain_length) std::abort();
    (void)is_sealed_content_type(bytes);
    (void)base64_decode(bytes);

    (void)wsman::parse_reply(bytes, "C-1");
    if (auto doc = xml::parse(bytes)) {
        // Text of our own writing reads back to the same names, attributes and text.
        auto again = xml::parse(write(*doc));
        if (!again || again->name != doc->name || again->text != doc->text ||
            again->attributes != doc->attributes || again->children.size() != doc->children.size())
            std::abort();
    }
    return 0;
}
