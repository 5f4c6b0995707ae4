#include <gtest/gtest.h>

#include <string>

#include "checks/probes.h"
#include "test_support.h"
#include "web_peer.h"

using namespace tamvik::checks;
using probe_test::WebPeer;

namespace {

using probe_test::expect_down;

void expect_up(const ProbeResult& r, const std::string& what) {
    probe_test::expect_up(r, what, 2000.0);
}

}  // namespace

TEST(HttpUrl, PortPartOnlyForARealPort) {
    EXPECT_EQ(_http_url("10.0.0.5", std::nullopt, false), "http://10.0.0.5");
    EXPECT_EQ(_http_url("10.0.0.5", 0, false), "http://10.0.0.5");
    EXPECT_EQ(_http_url("10.0.0.5", 0, true), "https://10.0.0.5");
    EXPECT_EQ(_http_url("10.0.0.5", 8080, false), "http://10.0.0.5:8080");
    EXPECT_EQ(_http_url("nas.lan", 8443, true), "https://nas.lan:8443");
    // The address goes in unchanged: an IPv6 address gets no brackets.
    EXPECT_EQ(_http_url("::1", 80, false), "http://::1:80");
}

TEST(Http, AnyStatusCodeIsUp) {
    auto& web = WebPeer::get();
    for (auto status : {"200", "404", "500", "302"})
        expect_up(check_http("127.0.0.1", web.port(status)), std::string("status ") + status);
}

TEST(Http, ElapsedIsTheWaitForTheResponse) {
    auto& web = WebPeer::get();
    auto r = check_http("127.0.0.1", web.port("slow"));
    ASSERT_TRUE(r.up);
    EXPECT_GE(*r.elapsed_ms, 300.0);  // the server waits 0.3 s before its headers
    EXPECT_LT(*r.elapsed_ms, 2000.0);
}

TEST(Http, FailuresAreNotUp) {
    auto& web = WebPeer::get();
    struct Case {
        std::string what;
        std::string address;
        std::optional<int> port;
    } cases[] = {
        {"closed port", "127.0.0.1", probe_test::free_port()},
        {"not HTTP", "127.0.0.1", web.port("garbage")},
        {"IPv6 address without brackets", "::1", web.port("200")},
        {"bad port", "127.0.0.1", 70000},
    };
    for (const auto& c : cases)
        expect_down(check_http(c.address, c.port, 2), c.what);
}

TEST(Http, SilentServerEndsAtTheTimeOut) {
    auto& web = WebPeer::get();
    auto start = probe_test::Clock::now();
    expect_down(check_http("127.0.0.1", web.port("stall"), 1), "server that never answers");
    double took = probe_test::seconds_since(start);
    EXPECT_GE(took, 0.9);
    EXPECT_LT(took, 3.0);
}

TEST(Http, EndlessBodyDoesNotHoldTheProbe) {
    auto& web = WebPeer::get();
    auto start = probe_test::Clock::now();
    expect_up(check_http("127.0.0.1", web.port("stream"), 5), "streaming body");
    EXPECT_LT(probe_test::seconds_since(start), 2.0);
}

TEST(Https, OnlyATrustedMatchingCurrentCertificateIsUp) {
    auto& web = WebPeer::get();
    expect_up(check_http("127.0.0.1", web.port("valid"), 5, true, web.ca_file()), "valid for 127.0.0.1");
    expect_up(check_http("localhost", web.port("valid"), 5, true, web.ca_file()), "valid for localhost");
    struct Case {
        std::string what;
        std::string listener;
        std::string ca_file;
    } cases[] = {
        {"expired", "expired", web.ca_file()},
        {"self-signed", "self", web.ca_file()},
        {"wrong name", "wrongname", web.ca_file()},
        {"our CA file does not hold the issuer", "valid", web.other_ca_file()},
        {"no CA file", "valid", "/nonexistent/cacert.pem"},
    };
    for (const auto& c : cases)
        expect_down(check_http("127.0.0.1", web.port(c.listener), 5, true, c.ca_file), c.what);
    expect_down(check_http("127.0.0.1", web.port("200"), 2, true, web.ca_file()),
                "TLS to a plain HTTP server");
}

TEST(Https, NoPortMeansTheStandardPort) {
    auto& web = WebPeer::get();
    if (web.port("default443") == 0) GTEST_SKIP() << "cannot listen on port 443 here (needs root)";
    for (std::optional<int> port : {std::optional<int>{}, std::optional<int>{0}})
        expect_up(check_http(WebPeer::kDefaultPortHost, port, 5, true, web.ca_file()), "no port");
}
