// A small XML reader for WS-Management replies. Element and attribute names are kept
// without their namespace prefix, which is all a SOAP reply needs to be understood. A reply
// that is not well formed, declares a DTD, or nests or grows beyond fixed limits is refused,
// never half read.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tamvik::checks::xml {

struct Element {
    std::string name;                                             // local name
    std::vector<std::pair<std::string, std::string>> attributes;  // local names, decoded values
    std::string text;  // the element's own character data, decoded, without its children's
    std::vector<Element> children;

    const std::string* attribute(std::string_view local_name) const;
    // The first element with this local name, depth first, this one included.
    const Element* find(std::string_view local_name) const;
    // Every such element, depth first, in document order.
    std::vector<const Element*> find_all(std::string_view local_name) const;
};

inline constexpr std::size_t MAX_DEPTH = 64;
inline constexpr std::size_t MAX_ELEMENTS = 20000;

// The document's root element; none when the text is not a document this reader accepts.
std::optional<Element> parse(std::string_view text);

// Text with &, <, >, " and ' written as entities, for element content and attribute values.
std::string escape(std::string_view text);

}  // namespace tamvik::checks::xml
