#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <string>
#include <vector>

#include "checks/http_client.h"
#include "checks/probe_http.h"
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

TEST(HttpUrl, WhatTheClientTakesForAnAddress) {
    struct Case {
        std::string url;
        bool valid;
        std::string host, port, target;
        bool literal;
    } cases[] = {
        {"http://10.0.0.5", true, "10.0.0.5", "80", "/", true},
        {"HTTPS://nas.lan:8443", true, "nas.lan", "8443", "/", false},
        {"https://[::1]:8443/a?b", true, "::1", "8443", "/a?b", true},
        {"http://[fe80::1]", true, "fe80::1", "80", "/", true},
        {"http://host?q#frag", true, "host", "80", "/?q", false},
        {"http://::1:80", false, "", "", "", false},
        {"http://::1", false, "", "", "", false},
        {"http://fe80::1:8080", false, "", "", "", false},
        {"http://[10.0.0.5]", false, "", "", "", false},
        {"http://[::1", false, "", "", "", false},
        {"http://10.0.0.5:70000", false, "", "", "", false},
        {"http://10.0.0.5:8o", false, "", "", "", false},
        {"http://user:pw@10.0.0.5", false, "", "", "", false},
        {"http://10.0.0.5/a b", false, "", "", "", false},
        {"http://10.0.0.5/a\r\nX: y", false, "", "", "", false},
        {"ftp://10.0.0.5", false, "", "", "", false},
        {"http://", false, "", "", "", false},
    };
    for (const auto& c : cases) {
        auto u = http::parse_url(c.url);
        ASSERT_EQ(u.has_value(), c.valid) << c.url;
        if (!u) continue;
        EXPECT_EQ(u->host, c.host) << c.url;
        EXPECT_EQ(u->port, c.port) << c.url;
        EXPECT_EQ(u->target, c.target) << c.url;
        EXPECT_EQ(u->host_is_literal, c.literal) << c.url;
    }
}

TEST(HttpUrl, RedirectTargets) {
    auto base = http::parse_url("https://dl.example:8443/a/b/setup.exe?x=1");
    ASSERT_TRUE(base);
    const std::pair<const char*, const char*> cases[] = {
        {"http://other.example/x", "http://other.example:80/x"},
        {"//cdn.example/y", "https://cdn.example:443/y"},
        {"/files/z.exe", "https://dl.example:8443/files/z.exe"},
        {"next.exe", "https://dl.example:8443/a/b/next.exe"},
        {"../c/./d.exe?q", "https://dl.example:8443/a/c/d.exe?q"},
        {"../../../../top", "https://dl.example:8443/top"},
        {"/a/b/..", "https://dl.example:8443/a/"},
        {"  /spaced  ", "https://dl.example:8443/spaced"},
    };
    for (auto [location, want] : cases) {
        auto u = http::redirect_target(*base, location);
        ASSERT_TRUE(u) << location;
        EXPECT_EQ(std::string(u->https ? "https://" : "http://") + u->host + ":" + u->port + u->target, want)
            << location;
    }
    for (const char* bad : {"", "/a b", "/x\r\nSet-Cookie: y", "http://::1/"})
        EXPECT_FALSE(http::redirect_target(*base, bad)) << bad;
}

TEST(Http, RedirectIsTheAnswerAndNotFollowed) {
    auto& web = WebPeer::get();
    // The server redirects every request to itself: following it could only fail.
    expect_up(check_http("127.0.0.1", web.port("loop"), 2), "redirect loop");
}

TEST(Http, IPv6AddressOnlyInBrackets) {
    auto& web = WebPeer::get();
    if (web.port("v6") == 0) GTEST_SKIP() << "no IPv6 loopback here";
    expect_up(check_http("[::1]", web.port("v6"), 2), "[::1], status 404");
    expect_down(check_http("::1", web.port("v6"), 2), "::1 without brackets");
    expect_up(check_http("[::1]", web.port("valid6"), 5, true, web.ca_file()), "certificate for ::1");
    expect_down(check_http("[::1]", web.port("v4cert6"), 5, true, web.ca_file()),
                "certificate without ::1 among its addresses");
}

TEST(Https, ServerNameGoesOnlyWithANameAndMustMatchIt) {
    auto& web = WebPeer::get();
    web.take_sni("valid");
    web.take_sni("wrongname");
    expect_up(check_http("localhost", web.port("valid"), 5, true, web.ca_file()), "localhost");
    expect_up(check_http("127.0.0.1", web.port("valid"), 5, true, web.ca_file()), "127.0.0.1");
    EXPECT_EQ(web.take_sni("valid"), (std::vector<std::string>{"localhost", "-"}));
    expect_down(check_http("localhost", web.port("wrongname"), 5, true, web.ca_file()),
                "certificate for another name");
    EXPECT_EQ(web.take_sni("wrongname"), std::vector<std::string>{"localhost"});
}

TEST(Https, ElapsedStartsWhenTheRequestGoesOut) {
    auto& web = WebPeer::get();
    auto start = probe_test::Clock::now();
    auto r = check_http("127.0.0.1", web.port("slowhandshake"), 5, true, web.ca_file());
    double took = probe_test::seconds_since(start);
    ASSERT_TRUE(r.up);
    EXPECT_GE(took, 0.6);  // the server waits that long before its TLS handshake
    EXPECT_LT(*r.elapsed_ms, 500.0);
}

TEST(Http, TimeOutLimitsEachWaitNotTheWholeExchange) {
    auto& web = WebPeer::get();
    // A header that takes 1.9 s to arrive, a byte every 0.1 s, against a time-out of 1 s.
    auto r = check_http("127.0.0.1", web.port("trickle"), 1);
    ASSERT_TRUE(r.up);
    EXPECT_GE(*r.elapsed_ms, 1000.0);
    // A TLS handshake that never comes ends at the time-out.
    auto start = probe_test::Clock::now();
    expect_down(check_http("127.0.0.1", web.port("stall"), 1, true, web.ca_file()), "silent TLS server");
    double took = probe_test::seconds_since(start);
    EXPECT_GE(took, 0.9);
    EXPECT_LT(took, 3.0);
}

TEST(Http, AwaitableProbesRunSideBySideOnOneThread) {
    auto& web = WebPeer::get();
    boost::asio::io_context loop(1);
    const std::vector<std::string> listeners = {"slow", "slow", "slow", "404"};
    std::vector<std::optional<ProbeResult>> results(listeners.size());
    for (std::size_t i = 0; i < listeners.size(); ++i)
        boost::asio::co_spawn(loop, probe_http("127.0.0.1", web.port(listeners[i]), 5, false, ""),
                              [&results, i](std::exception_ptr, ProbeResult r) { results[i] = r; });
    auto start = probe_test::Clock::now();
    loop.run();
    double took = probe_test::seconds_since(start);
    for (std::size_t i = 0; i < listeners.size(); ++i) {
        ASSERT_TRUE(results[i].has_value()) << i;
        expect_up(*results[i], listeners[i]);
    }
    // Three 0.3 s waits on one thread overlap; one after the other they would take 0.9 s.
    EXPECT_LT(took, 0.8);
}
