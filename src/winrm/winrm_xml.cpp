#include "winrm/winrm_xml.h"
#include "app/utf8.h"

#include <cstdint>

namespace tamvik::checks::xml {

namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool is_name_char(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return u >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || c == ':' || c == '-' || c == '.';
}

std::string_view local(std::string_view qname) {
    std::size_t colon = qname.rfind(':');
    return colon == std::string_view::npos ? qname : qname.substr(colon + 1);
}

class Reader {
  public:
    explicit Reader(std::string_view s) : s_(s) {}

    std::optional<Element> document() {
        if (!prolog()) return std::nullopt;
        if (!peek("<")) return std::nullopt;
        Element root;
        if (!element(root, 1)) return std::nullopt;
        if (!misc()) return std::nullopt;
        if (pos_ != s_.size()) return std::nullopt;
        return root;
    }

  private:
    std::string_view s_;
    std::size_t pos_ = 0;
    std::size_t count_ = 0;

    bool peek(std::string_view lit) const { return s_.substr(pos_, lit.size()) == lit; }
    bool eat(std::string_view lit) {
        if (!peek(lit)) return false;
        pos_ += lit.size();
        return true;
    }
    void spaces() {
        while (pos_ < s_.size() && is_space(s_[pos_]))
            ++pos_;
    }
    bool skip_past(std::string_view end) {
        std::size_t at = s_.find(end, pos_);
        if (at == std::string_view::npos) return false;
        pos_ = at + end.size();
        return true;
    }

    // Declaration, comments and processing instructions before the root. A DTD could
    // declare entities; SOAP forbids it and this reader refuses it.
    bool prolog() {
        eat("\xEF\xBB\xBF");
        return misc();
    }
    bool misc() {
        for (;;) {
            spaces();
            if (eat("<?")) {
                if (!skip_past("?>")) return false;
            } else if (eat("<!--")) {
                if (!skip_past("-->")) return false;
            } else {
                return !peek("<!");
            }
        }
    }

    bool name(std::string& out) {
        std::size_t start = pos_;
        while (pos_ < s_.size() && is_name_char(s_[pos_]))
            ++pos_;
        if (pos_ == start) return false;
        out.assign(s_.substr(start, pos_ - start));
        return true;
    }

    bool reference(std::string& out) {
        // At '&'.
        std::size_t semi = s_.find(';', pos_);
        if (semi == std::string_view::npos || semi - pos_ > 12) return false;
        std::string_view ref = s_.substr(pos_ + 1, semi - pos_ - 1);
        pos_ = semi + 1;
        if (ref == "lt") return out += '<', true;
        if (ref == "gt") return out += '>', true;
        if (ref == "amp") return out += '&', true;
        if (ref == "quot") return out += '"', true;
        if (ref == "apos") return out += '\'', true;
        if (ref.size() < 2 || ref[0] != '#') return false;
        bool hex = ref[1] == 'x';
        std::string_view digits = ref.substr(hex ? 2 : 1);
        if (digits.empty()) return false;
        std::uint32_t cp = 0;
        for (char c : digits) {
            int v;
            if (c >= '0' && c <= '9')
                v = c - '0';
            else if (hex && c >= 'a' && c <= 'f')
                v = c - 'a' + 10;
            else if (hex && c >= 'A' && c <= 'F')
                v = c - 'A' + 10;
            else
                return false;
            cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(v);
            if (cp > 0x10FFFF) return false;
        }
        if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        append_utf8(out, static_cast<char32_t>(cp));
        return true;
    }

    bool attribute_value(std::string& out) {
        if (pos_ >= s_.size() || (s_[pos_] != '"' && s_[pos_] != '\'')) return false;
        char quote = s_[pos_++];
        while (pos_ < s_.size() && s_[pos_] != quote) {
            char c = s_[pos_];
            if (c == '<') return false;
            if (c == '&') {
                if (!reference(out)) return false;
            } else {
                out += c;
                ++pos_;
            }
        }
        if (pos_ >= s_.size()) return false;
        ++pos_;
        return true;
    }

    bool element(Element& e, std::size_t depth) {
        if (depth > MAX_DEPTH || ++count_ > MAX_ELEMENTS) return false;
        if (!eat("<")) return false;
        std::string qname;
        if (!name(qname) || local(qname).empty()) return false;
        e.name = std::string(local(qname));
        for (;;) {
            bool had_space = pos_ < s_.size() && is_space(s_[pos_]);
            spaces();
            if (eat("/>")) return true;
            if (eat(">")) break;
            if (!had_space) return false;
            std::string an, av;
            if (!name(an) || local(an).empty()) return false;
            spaces();
            if (!eat("=")) return false;
            spaces();
            if (!attribute_value(av)) return false;
            e.attributes.emplace_back(std::string(local(an)), std::move(av));
        }
        // Content up to the matching end tag.
        for (;;) {
            if (pos_ >= s_.size()) return false;
            char c = s_[pos_];
            if (c == '<') {
                if (eat("</")) {
                    std::string end;
                    if (!name(end) || end != qname) return false;
                    spaces();
                    return eat(">");
                }
                if (eat("<!--")) {
                    if (!skip_past("-->")) return false;
                } else if (eat("<![CDATA[")) {
                    std::size_t at = s_.find("]]>", pos_);
                    if (at == std::string_view::npos) return false;
                    e.text.append(s_.substr(pos_, at - pos_));
                    pos_ = at + 3;
                } else if (eat("<?")) {
                    if (!skip_past("?>")) return false;
                } else if (peek("<!")) {
                    return false;
                } else {
                    e.children.emplace_back();
                    if (!element(e.children.back(), depth + 1)) return false;
                }
            } else if (c == '&') {
                if (!reference(e.text)) return false;
            } else {
                e.text += c;
                ++pos_;
            }
        }
    }
};

void collect(const Element& e, std::string_view n, std::vector<const Element*>& out) {
    if (e.name == n) out.push_back(&e);
    for (const auto& c : e.children)
        collect(c, n, out);
}

}  // namespace

const std::string* Element::attribute(std::string_view local_name) const {
    for (const auto& [k, v] : attributes)
        if (k == local_name) return &v;
    return nullptr;
}

const Element* Element::find(std::string_view local_name) const {
    if (name == local_name) return this;
    for (const auto& c : children)
        if (const Element* f = c.find(local_name)) return f;
    return nullptr;
}

std::vector<const Element*> Element::find_all(std::string_view local_name) const {
    std::vector<const Element*> out;
    collect(*this, local_name, out);
    return out;
}

std::optional<Element> parse(std::string_view text) {
    return Reader(text).document();
}

std::string escape(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 16);
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace tamvik::checks::xml
