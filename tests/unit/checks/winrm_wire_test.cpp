// The byte-level pieces of the WinRM client: base64, the sealed-message framing, the XML
// reader, the reading of WS-Management replies, and the HTTP response parser. Hostile and
// broken input must be refused, never read past its end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "winrm/winrm_http.h"
#include "winrm/winrm_ntlm.h"
#include "winrm/winrm_soap.h"
#include "winrm/winrm_wire.h"
#include "winrm/winrm_xml.h"

namespace tamvik::checks {
namespace {

TEST(WinrmBase64, RoundTripsAndRefusesMalformedText) {
    const std::string samples[] = {"",     "f",     "fo",     "foo",
                                   "foob", "fooba", "foobar", std::string("\0\xff\x10", 3)};
    const char* encoded[] = {"", "Zg==", "Zm8=", "Zm9v", "Zm9vYg==", "Zm9vYmE=", "Zm9vYmFy", "AP8Q"};
    for (std::size_t i = 0; i < std::size(samples); ++i) {
        EXPECT_EQ(base64_encode(samples[i]), encoded[i]);
        EXPECT_EQ(base64_decode(encoded[i]), samples[i]);
    }
    for (const char* bad : {"Zg=", "Zg=a", "Z===", "Zm9v\n", "Zm 9", "=Zm9", "Zm9v====", "Zg==Zg=="})
        EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
}

std::string hex_of(const std::string& bytes) {
    std::string out;
    char buf[3];
    for (unsigned char c : bytes) {
        std::snprintf(buf, sizeof buf, "%02x", c);
        out += buf;
    }
    return out;
}

TEST(WinrmNtHash, Md4TestSuiteAndKnownNtHashes) {
    // RFC 1320, appendix A.5, and lengths around the 56-byte padding edge.
    const std::pair<std::string, const char*> md4[] = {
        {"", "31d6cfe0d16ae931b73c59d7e0c089c0"},
        {"a", "bde52cb31de33e46245e05fbdbd6fb24"},
        {"abc", "a448017aaf21d8525fc10ae87aa6729d"},
        {"message digest", "d9130a8164549fe818874806e1c7014b"},
        {"abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "043f8582f241db351ce627e153e7f0e4"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "e33b4ddc9c38f2199c3e7b164fcc0536"},
    };
    for (const auto& [in, out] : md4)
        EXPECT_EQ(hex_of(_md4(in)), out) << in;
    EXPECT_EQ(hex_of(_nt_hash("password")), "8846f7eaee8fb117ad06bdd830b7586c");
    EXPECT_EQ(hex_of(_nt_hash("")), "31d6cfe0d16ae931b73c59d7e0c089c0");
}

std::string token_of(std::size_t plain_len, char fill = 'x') {
    return std::string(NTLM_SIGNATURE_SIZE, 'S') + std::string(plain_len, fill);
}

TEST(WinrmFraming, WritesTheEncryptedMultipartLayout) {
    std::string body = frame_sealed(token_of(3), 3);
    std::string expected =
        "--Encrypted Boundary\r\n"
        "\tContent-Type: application/HTTP-SPNEGO-session-encrypted\r\n"
        "\tOriginalContent: type=application/soap+xml;charset=UTF-8;Length=3\r\n"
        "--Encrypted Boundary\r\n"
        "\tContent-Type: application/octet-stream\r\n" +
        std::string("\x10\x00\x00\x00", 4) + std::string(16, 'S') + "xxx--Encrypted Boundary--\r\n";
    EXPECT_EQ(body, expected);
}

TEST(WinrmFraming, ReadsBackOneOrMorePartsWhateverTheBytes) {
    // Sealed bytes that look like the boundary do not end the part early.
    std::string tricky = "--Encrypted Boundary--\r\n" + std::string(1, '\0');
    std::string tok = std::string(NTLM_SIGNATURE_SIZE, '\r') + tricky;
    auto parts = unframe_sealed(frame_sealed(tok, tricky.size()));
    ASSERT_TRUE(parts.has_value());
    ASSERT_EQ(parts->size(), 1u);
    EXPECT_EQ((*parts)[0].token, tok);
    EXPECT_EQ((*parts)[0].plain_length, tricky.size());

    std::string one = frame_sealed(token_of(4, 'a'), 4);
    std::string two = frame_sealed(token_of(2, 'b'), 2);
    // The first part's end boundary becomes the boundary that opens the second.
    auto both = unframe_sealed(one.substr(0, one.size() - 4) + "\r\n" +
                               two.substr(std::string("--Encrypted Boundary\r\n").size()));
    ASSERT_TRUE(both.has_value());
    ASSERT_EQ(both->size(), 2u);
    EXPECT_EQ((*both)[1].token, token_of(2, 'b'));
}

TEST(WinrmFraming, RefusesBodiesThatAreNotWellFramed) {
    std::string good = frame_sealed(token_of(5), 5);
    auto replace = [&](const std::string& from, const std::string& to) {
        std::string s = good;
        s.replace(s.find(from), from.size(), to);
        return s;
    };
    std::vector<std::string> bad = {
        "",
        "<s:Envelope/>",
        good.substr(0, good.size() - 10),                 // cut inside the end boundary
        good.substr(0, 150),                              // cut inside the sealed bytes
        replace("Length=5", "Length=6"),                  // longer than what follows
        replace("Length=5", "Length=4"),                  // shorter: no boundary after it
        replace("Length=5", "Length=99999999999999999"),  // absurd
        replace("Length=5", "Length="),
        replace(std::string("\x10\x00\x00\x00", 4), std::string("\x11\x00\x00\x00", 4)),
        replace(std::string("\x10\x00\x00\x00", 4), std::string("\xff\xff\xff\xff", 4)),
        replace("application/octet-stream", "text/plain"),
        replace("--Encrypted Boundary--", "--Other Boundary--"),
    };
    for (const auto& b : bad)
        EXPECT_FALSE(unframe_sealed(b).has_value()) << b.substr(0, 80);
    EXPECT_TRUE(is_sealed_content_type(WINRM_ENCRYPTED_CONTENT_TYPE));
    EXPECT_TRUE(
        is_sealed_content_type("multipart/encrypted;protocol=\"application/"
                               "HTTP-SPNEGO-session-encrypted\";boundary=\"Encrypted Boundary\""));
    EXPECT_FALSE(is_sealed_content_type("application/soap+xml;charset=UTF-8"));
    EXPECT_FALSE(is_sealed_content_type(
        "multipart/encrypted;protocol=\"application/HTTP-CredSSP-session-encrypted\""));
}

TEST(WinrmXml, ReadsNamesTextAttributesAndEntities) {
    auto doc = xml::parse(
        "\xEF\xBB\xBF<?xml version=\"1.0\"?><!-- c --><a:Root xmlns:a=\"urn:a\" a:k='v &amp; &#x41;&#66;'>"
        "t1<b:Kid>&lt;x&gt;&quot;&apos;<![CDATA[<raw>&amp;]]></b:Kid><Empty/>t2</a:Root>\n");
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ(doc->name, "Root");
    ASSERT_NE(doc->attribute("k"), nullptr);
    EXPECT_EQ(*doc->attribute("k"), "v & AB");
    EXPECT_EQ(doc->text, "t1t2");
    ASSERT_NE(doc->find("Kid"), nullptr);
    EXPECT_EQ(doc->find("Kid")->text, "<x>\"'<raw>&amp;");
    EXPECT_EQ(doc->find_all("Empty").size(), 1u);
    EXPECT_EQ(xml::escape("<a href=\"x\">&'"), "&lt;a href=&quot;x&quot;&gt;&amp;&apos;");
}

TEST(WinrmXml, RefusesWhatIsNotAWellFormedDocument) {
    std::string deep;
    for (int i = 0; i < 200; ++i)
        deep += "<a>";
    const std::string cases[] = {
        "",
        "text",
        "<a>",
        "<a></b>",
        "<a><b></a></b>",
        "<a x=1/>",
        "<a x=\"1\"y=\"2\"/>",
        "<a>&unknown;</a>",
        "<a>&#0;</a>",
        "<a>&#xD800;</a>",
        "<a>&#x110000;</a>",
        "<a>&amp</a>",
        "<!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>",
        "<a><![CDATA[x</a>",
        "<a/><b/>",
        "<a/>trailing",
        deep,
    };
    for (const auto& c : cases)
        EXPECT_FALSE(xml::parse(c).has_value()) << c.substr(0, 60);
}

std::string reply(const std::string& body, const std::string& relates = "uuid:1") {
    return "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
           "xmlns:a=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\"><s:Header><a:RelatesTo>" +
           relates + "</a:RelatesTo></s:Header><s:Body>" + body + "</s:Body></s:Envelope>";
}

TEST(WinrmSoap, ReadsTheRepliesOfOneCommand) {
    auto created =
        wsman::parse_reply(reply("<x:ResourceCreated><a:ReferenceParameters><w:SelectorSet><w:Selector "
                                 "Name=\"ShellId\"> S-1 </w:Selector>"
                                 "</w:SelectorSet></a:ReferenceParameters></x:ResourceCreated>"));
    ASSERT_TRUE(created.has_value());
    EXPECT_EQ(created->relates_to, "uuid:1");
    EXPECT_EQ(created->shell_id, "S-1");
    EXPECT_FALSE(created->fault);

    auto started = wsman::parse_reply(
        reply("<rsp:CommandResponse><rsp:CommandId>C-1</rsp:CommandId></rsp:CommandResponse>"));
    ASSERT_TRUE(started.has_value());
    EXPECT_EQ(started->command_id, "C-1");

    const std::string done = "http://schemas.microsoft.com/wbem/wsman/1/windows/shell/CommandState/Done";
    struct Case {
        std::string state;
        bool done;
        std::optional<std::int64_t> code;
    } states[] = {
        {"<rsp:CommandState CommandId=\"C-1\" State=\"" + done +
             "\"><rsp:ExitCode>3</rsp:ExitCode></rsp:CommandState>",
         true, 3},
        {"<rsp:CommandState CommandId=\"C-1\" State=\"" + done +
             "\"><rsp:ExitCode>-1</rsp:ExitCode></rsp:CommandState>",
         true, -1},
        {"<rsp:CommandState CommandId=\"C-1\" State=\"" + done +
             "\"><rsp:ExitCode>4294967295</rsp:ExitCode></rsp:CommandState>",
         true, 4294967295LL},
        {"<rsp:CommandState CommandId=\"C-1\" State=\"" + done + "\"/>", true, std::nullopt},
        {"<rsp:CommandState CommandId=\"C-1\" State=\"" + done +
             "\"><rsp:ExitCode>x</rsp:ExitCode></rsp:CommandState>",
         true, std::nullopt},
        {"<rsp:CommandState CommandId=\"C-1\" "
         "State=\"http://schemas.microsoft.com/wbem/wsman/1/windows/shell/"
         "CommandState/Running\"/>",
         false, std::nullopt},
        // Another command's state is not ours.
        {"<rsp:CommandState CommandId=\"C-2\" State=\"" + done +
             "\"><rsp:ExitCode>0</rsp:ExitCode></rsp:CommandState>",
         false, std::nullopt},
    };
    for (const auto& c : states) {
        auto r =
            wsman::parse_reply(reply("<rsp:ReceiveResponse><rsp:Stream Name=\"stdout\">eA==</rsp:Stream>" +
                                     c.state + "</rsp:ReceiveResponse>"),
                               "C-1");
        ASSERT_TRUE(r.has_value()) << c.state;
        EXPECT_EQ(r->done, c.done) << c.state;
        EXPECT_EQ(r->exit_code, c.code) << c.state;
    }
}

TEST(WinrmSoap, TellsTheTimedOutFaultFromOthers) {
    auto fault = [](const std::string& subcode, const std::string& code) {
        return reply("<s:Fault><s:Code><s:Value>s:Receiver</s:Value><s:Subcode><s:Value>" + subcode +
                     "</s:Value></s:Subcode></s:Code><s:Reason><s:Text>why</s:Text></s:Reason><s:Detail>"
                     "<f:WSManFault Code=\"" +
                     code + "\"/></s:Detail></s:Fault>");
    };
    auto timed = wsman::parse_reply(fault("w:TimedOut", "2150858793"));
    ASSERT_TRUE(timed.has_value());
    EXPECT_TRUE(timed->fault);
    EXPECT_TRUE(timed->timed_out());
    EXPECT_EQ(timed->fault_reason, "why");
    auto denied = wsman::parse_reply(fault("w:AccessDenied", "5"));
    ASSERT_TRUE(denied.has_value());
    EXPECT_TRUE(denied->fault);
    EXPECT_FALSE(denied->timed_out());
    EXPECT_FALSE(wsman::parse_reply("<Envelope/>").has_value());  // no Body
    EXPECT_FALSE(wsman::parse_reply("<s:Other><s:Body/></s:Other>").has_value());
    EXPECT_FALSE(wsman::parse_reply("not xml").has_value());
}

TEST(WinrmSoap, MessagesCarryTheHeaderAndEscapeWhatTheyEcho) {
    wsman::Header h{"http://127.0.7.9:5985/wsman", wsman::new_message_id(), 10, "S<&>\""};
    std::string msg = wsman::receive(h, "C'1");
    auto doc = xml::parse(msg);
    ASSERT_TRUE(doc.has_value()) << msg;
    EXPECT_EQ(doc->find("OperationTimeout")->text, "PT10S");
    EXPECT_EQ(doc->find("Action")->text, wsman::ACTION_RECEIVE);
    EXPECT_EQ(doc->find("Selector")->text, "S<&>\"");
    EXPECT_EQ(*doc->find("DesiredStream")->attribute("CommandId"), "C'1");
    EXPECT_EQ(doc->find("MessageID")->text, h.message_id);
    EXPECT_EQ(h.message_id.size(), 41u);
    EXPECT_NE(wsman::new_message_id(), h.message_id);
    EXPECT_EQ(xml::parse(wsman::create_shell({h.to, h.message_id, 10, ""}))->find("Selector"), nullptr);
}

HttpResponseParser::State feed_all(HttpResponseParser& p, const std::string& data, std::size_t step) {
    std::size_t pos = 0;
    auto s = HttpResponseParser::State::incomplete;
    while (pos < data.size() && s == HttpResponseParser::State::incomplete) {
        std::size_t used = 0;
        s = p.feed(std::string_view(data).substr(pos, step), used);
        pos += used;
    }
    return s;
}

TEST(WinrmHttp, ParsesResponsesByteByByteOrWhole) {
    struct Case {
        std::string raw;
        int status;
        std::string body;
        bool keep_alive;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 200, "hello", true},
        {"HTTP/1.1 401 \r\nWWW-Authenticate: Negotiate\r\nContent-Length: 0\r\n\r\n", 401, "", true},
        {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 500 Error\r\ncontent-length: 2\r\nConnection: "
         "close\r\n\r\nab",
         500, "ab", false},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\nabc\r\nA\r\n0123456789\r\n0\r\nT: "
         "1\r\n\r\n",
         200, "abc0123456789", true},
        {"HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nz", 200, "z", false},
    };
    for (const auto& c : cases) {
        for (std::size_t step : {std::size_t{1}, std::size_t{7}, c.raw.size()}) {
            HttpResponseParser p;
            ASSERT_EQ(feed_all(p, c.raw, step), HttpResponseParser::State::complete)
                << c.raw << " step " << step;
            EXPECT_EQ(p.response().status, c.status);
            EXPECT_EQ(p.response().body, c.body);
            EXPECT_EQ(p.response().keep_alive, c.keep_alive);
        }
    }
    // Bytes after a complete response stay unread: they belong to the next one.
    HttpResponseParser p;
    std::size_t used = 0;
    std::string two = "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\naHTTP/1.1 200";
    EXPECT_EQ(p.feed(two, used), HttpResponseParser::State::complete);
    EXPECT_EQ(used, two.find("aHTTP") + 1);
}

TEST(WinrmHttp, RefusesMalformedOrOversizedResponses) {
    const std::string cases[] = {
        "HTTP/2 200 OK\r\n\r\n",
        "SSH-2.0-OpenSSH\r\n\r\n",
        "HTTP/1.1 20 OK\r\nContent-Length: 0\r\n\r\n",
        "HTTP/1.1 200 OK\r\nbroken header\r\n\r\n",
        "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n",
        "HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\n",
        "HTTP/1.1 200 OK\r\n\r\n",  // a body to the end of the connection
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFF\r\n",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nabc\r\n",  // chunk longer than said
        "HTTP/1.1 200 OK\r\nX: " + std::string(HTTP_MAX_HEADER_BYTES, 'a') + "\r\n\r\n",
    };
    for (const auto& c : cases) {
        HttpResponseParser p;
        EXPECT_EQ(feed_all(p, c, 4096), HttpResponseParser::State::bad) << c.substr(0, 60);
    }
}

TEST(WinrmHttp, ChunkedReplyInSmallPiecesThenTheNextReply) {
    // A sealed reply as a WinRM host sends it: chunked, with its Negotiate header, in chunks
    // of changing sizes with an extension and a trailer, followed at once by the next reply.
    std::string body;
    for (int i = 0; body.size() < 20000; ++i)
        body += static_cast<char>('A' + i % 61);
    std::string raw =
        "HTTP/1.1 200 \r\nContent-Type: multipart/encrypted;protocol=\"application/HTTP-SPNEGO-session-"
        "encrypted\";boundary=\"Encrypted Boundary\"\r\nWWW-Authenticate: Negotiate oYGGMIGDoAMKAQA=\r\n"
        "Transfer-Encoding: chunked\r\n\r\n";
    const std::size_t sizes[] = {1, 4095, 0x1000, 7, 10000};
    std::size_t at = 0;
    for (std::size_t n : sizes) {
        n = std::min(n, body.size() - at);
        char head[32];
        std::snprintf(head, sizeof head, "%zx%s\r\n", n, at == 0 ? ";ext=1" : "");
        raw += head + body.substr(at, n) + "\r\n";
        at += n;
    }
    if (at < body.size()) {
        char head[32];
        std::snprintf(head, sizeof head, "%zx\r\n", body.size() - at);
        raw += head + body.substr(at) + "\r\n";
    }
    raw += "0\r\nX-Trailer: t\r\n\r\n";
    const std::string next = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    const std::string wire = raw + next;
    for (std::size_t step : {std::size_t{1}, std::size_t{3}, std::size_t{5}, std::size_t{1460}}) {
        HttpResponseParser p;
        std::size_t pos = 0;
        auto s = HttpResponseParser::State::incomplete;
        while (pos < wire.size() && s == HttpResponseParser::State::incomplete) {
            std::size_t used = 0;
            s = p.feed(std::string_view(wire).substr(pos, step), used);
            pos += used;
        }
        ASSERT_EQ(s, HttpResponseParser::State::complete) << "step " << step;
        EXPECT_EQ(pos, raw.size()) << "step " << step;  // the next reply is left unread
        EXPECT_EQ(p.response().status, 200);
        EXPECT_EQ(p.response().body, body) << "step " << step;
        EXPECT_TRUE(p.response().keep_alive);
        EXPECT_EQ(p.response().headers_named("www-authenticate"),
                  std::vector<std::string>{"Negotiate oYGGMIGDoAMKAQA="});
        HttpResponseParser second;
        std::size_t used = 0;
        ASSERT_EQ(second.feed(std::string_view(wire).substr(pos), used), HttpResponseParser::State::complete);
        EXPECT_EQ(second.response().body, "ok");
    }
}

TEST(WinrmHttp, RefusesALengthGivenTwice) {
    // Two lengths are two framings of one body: whichever a reader picks, another may pick
    // the other one, and the next reply on the connection would start in the wrong place.
    const std::string cases[] = {
        "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 7\r\n\r\nhello12",
        "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nhello",
        "HTTP/1.1 200 OK\r\nContent-Length: 5, 5\r\n\r\nhello",
        "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
        "HTTP/1.2 200 OK\r\nContent-Length: 0\r\n\r\n",
    };
    for (const auto& c : cases)
        for (std::size_t step : {std::size_t{1}, c.size()}) {
            HttpResponseParser p;
            EXPECT_EQ(feed_all(p, c, step), HttpResponseParser::State::bad) << c << " step " << step;
        }
}

}  // namespace
}  // namespace tamvik::checks
