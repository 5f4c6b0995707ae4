#include "winrm/winrm_soap.h"

#include <openssl/rand.h>

#include <cstdio>

#include "winrm/winrm_ntlm.h"
#include "winrm/winrm_xml.h"

namespace tamvik::checks::wsman {

namespace {

std::string envelope(const Header& h, std::string_view action, std::string_view options,
                     std::string_view body) {
    std::string s;
    s.reserve(1400 + body.size());
    s += "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\""
         " xmlns:wsa=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\""
         " xmlns:wsman=\"http://schemas.dmtf.org/wbem/wsman/1/wsman.xsd\""
         " xmlns:p=\"http://schemas.microsoft.com/wbem/wsman/1/wsman.xsd\""
         " xmlns:rsp=\"http://schemas.microsoft.com/wbem/wsman/1/windows/shell\">"
         "<s:Header><wsa:To>";
    s += xml::escape(h.to);
    s += "</wsa:To><wsa:ReplyTo><wsa:Address s:mustUnderstand=\"true\">"
         "http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous</wsa:Address></wsa:ReplyTo>"
         "<wsman:ResourceURI s:mustUnderstand=\"true\">";
    s += SHELL_CMD_URI;
    s += "</wsman:ResourceURI><wsa:Action s:mustUnderstand=\"true\">";
    s += action;
    s += "</wsa:Action><wsman:MaxEnvelopeSize s:mustUnderstand=\"true\">153600</wsman:MaxEnvelopeSize>"
         "<wsa:MessageID>";
    s += xml::escape(h.message_id);
    s += "</wsa:MessageID><wsman:Locale xml:lang=\"en-US\" s:mustUnderstand=\"false\"/>"
         "<p:DataLocale xml:lang=\"en-US\" s:mustUnderstand=\"false\"/><wsman:OperationTimeout>PT";
    s += std::to_string(h.operation_timeout_s);
    s += "S</wsman:OperationTimeout>";
    if (!h.shell_id.empty()) {
        s += "<wsman:SelectorSet><wsman:Selector Name=\"ShellId\">";
        s += xml::escape(h.shell_id);
        s += "</wsman:Selector></wsman:SelectorSet>";
    }
    s += options;
    s += "</s:Header><s:Body>";
    s += body;
    s += "</s:Body></s:Envelope>";
    return s;
}

std::string option(std::string_view name, std::string_view value) {
    return "<wsman:Option Name=\"" + std::string(name) + "\">" + std::string(value) + "</wsman:Option>";
}

std::optional<std::int64_t> integer(std::string_view t) {
    while (!t.empty() && (t.front() == ' ' || t.front() == '\n' || t.front() == '\r' || t.front() == '\t'))
        t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\n' || t.back() == '\r' || t.back() == '\t'))
        t.remove_suffix(1);
    bool neg = !t.empty() && t.front() == '-';
    if (neg) t.remove_prefix(1);
    if (t.empty() || t.size() > 18) return std::nullopt;
    std::int64_t v = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return neg ? -v : v;
}

std::string trimmed(const std::string& s) {
    std::size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    std::size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

std::string local_value(const std::string& qname) {
    std::string t = trimmed(qname);
    std::size_t colon = t.rfind(':');
    return colon == std::string::npos ? t : t.substr(colon + 1);
}

}  // namespace

std::string create_shell(const Header& h) {
    // The user's profile loads as it would for an interactive session; output is UTF-8.
    std::string options = "<wsman:OptionSet>" + option("WINRS_NOPROFILE", "FALSE") +
                          option("WINRS_CODEPAGE", "65001") + "</wsman:OptionSet>";
    return envelope(h, ACTION_CREATE, options,
                    "<rsp:Shell><rsp:InputStreams>stdin</rsp:InputStreams>"
                    "<rsp:OutputStreams>stdout stderr</rsp:OutputStreams></rsp:Shell>");
}

std::string command(const Header& h, std::string_view command_line) {
    std::string options = "<wsman:OptionSet>" + option("WINRS_CONSOLEMODE_STDIN", "TRUE") +
                          option("WINRS_SKIP_CMD_SHELL", "FALSE") + "</wsman:OptionSet>";
    return envelope(
        h, ACTION_COMMAND, options,
        "<rsp:CommandLine><rsp:Command>" + xml::escape(command_line) + "</rsp:Command></rsp:CommandLine>");
}

std::string receive(const Header& h, std::string_view command_id) {
    return envelope(h, ACTION_RECEIVE, {},
                    "<rsp:Receive><rsp:DesiredStream CommandId=\"" + xml::escape(command_id) +
                        "\">stdout stderr</rsp:DesiredStream></rsp:Receive>");
}

std::string signal_terminate(const Header& h, std::string_view command_id) {
    return envelope(h, ACTION_SIGNAL, {},
                    "<rsp:Signal CommandId=\"" + xml::escape(command_id) + "\"><rsp:Code>" +
                        std::string(SIGNAL_TERMINATE) + "</rsp:Code></rsp:Signal>");
}

std::string delete_shell(const Header& h) {
    return envelope(h, ACTION_DELETE, {}, {});
}

std::string new_message_id() {
    unsigned char b[16];
    if (RAND_bytes(b, sizeof b) != 1) throw WinrmError("no random bytes for a message id");
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    char text[64];
    std::snprintf(text, sizeof text,
                  "uuid:%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                  b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return text;
}

std::optional<Reply> parse_reply(std::string_view soap, std::string_view command_id) {
    auto doc = xml::parse(soap);
    if (!doc || doc->name != "Envelope") return std::nullopt;
    const xml::Element* header = nullptr;
    const xml::Element* body = nullptr;
    for (const auto& c : doc->children) {
        if (c.name == "Header" && !header) header = &c;
        if (c.name == "Body" && !body) body = &c;
    }
    if (!body) return std::nullopt;
    Reply r;
    if (header)
        if (const auto* rel = header->find("RelatesTo")) r.relates_to = trimmed(rel->text);

    if (const auto* fault = body->find("Fault")) {
        r.fault = true;
        if (const auto* wf = fault->find("WSManFault"))
            if (const std::string* code = wf->attribute("Code")) r.fault_code = trimmed(*code);
        if (const auto* sub = fault->find("Subcode"))
            if (const auto* v = sub->find("Value")) r.fault_subcode = local_value(v->text);
        if (const auto* reason = fault->find("Reason"))
            if (const auto* t = reason->find("Text")) r.fault_reason = trimmed(t->text);
        return r;
    }

    for (const xml::Element* sel : body->find_all("Selector"))
        if (const std::string* n = sel->attribute("Name"); n && *n == "ShellId")
            r.shell_id = trimmed(sel->text);
    if (r.shell_id.empty())
        if (const auto* id = body->find("ShellId")) r.shell_id = trimmed(id->text);
    if (const auto* id = body->find("CommandId")) r.command_id = trimmed(id->text);

    for (const xml::Element* state : body->find_all("CommandState")) {
        const std::string* id = state->attribute("CommandId");
        if (!command_id.empty() && id && trimmed(*id) != command_id) continue;
        const std::string* s = state->attribute("State");
        constexpr std::string_view kDone = "CommandState/Done";
        if (s && s->size() >= kDone.size() && s->compare(s->size() - kDone.size(), kDone.size(), kDone) == 0)
            r.done = true;
        if (const auto* code = state->find("ExitCode")) r.exit_code = integer(code->text);
    }
    return r;
}

}  // namespace tamvik::checks::wsman
