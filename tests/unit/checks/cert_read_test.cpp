#include <gtest/gtest.h>

#include <string>

#include "checks/cert_read.h"
#include "test_support.h"
#include "web_peer.h"

using namespace tamvik::checks;
using probe_test::CertParams;
using probe_test::make_cert;
using probe_test::NameEntry;
using probe_test::WebPeer;

namespace {

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

}  // namespace

TEST(CertReading, IssuerIsTheFirstOElseTheFirstCnCutTo120Characters) {
    struct Case {
        std::string what;
        std::vector<NameEntry> issuer;
        std::optional<std::string> text;
    } cases[] = {
        {"O and CN", {{"O", "Example Trust Services"}, {"CN", "Example TLS CA"}}, "Example Trust Services"},
        {"CN before O",
         {{"CN", "Example TLS CA"}, {"O", "Example Trust Services"}},
         "Example Trust Services"},
        {"CN only", {{"C", "DE"}, {"CN", "Example TLS CA"}}, "Example TLS CA"},
        {"neither", {{"C", "DE"}, {"OU", "Certificates"}}, std::nullopt},
        {"two O", {{"O", "First Org"}, {"O", "Second Org"}}, "First Org"},
        {"O of 200 characters", {{"O", repeat("0123456789", 20)}}, repeat("0123456789", 12)},
        // Characters, not bytes: 200 two-byte letters give 120 letters (240 bytes).
        {"non-ASCII O", {{"O", repeat("\xc3\x9c", 200)}}, repeat("\xc3\x9c", 120)},
        {"BMPString CN", {{"CN", "Wide CA", true}}, "Wide CA"},
    };
    for (const auto& c : cases) {
        auto issuer = make_cert({c.issuer, {}, "20200101000000Z", "20991231235959Z", true}, nullptr);
        auto leaf = make_cert({{{"CN", "device"}}, {}, "20200101000000Z", "20991231235959Z"}, &issuer);
        auto reading = _cert_reading_from_der(leaf.der());
        ASSERT_TRUE(reading.has_value()) << c.what;
        EXPECT_EQ(reading->issuer, c.text) << c.what;
    }
}

TEST(CertReading, ExpiryIsNotAfterInUtc) {
    struct Case {
        std::string not_after;  // UTCTime up to 2049, GeneralizedTime from 2050
        std::string text;
    } cases[] = {
        {"20261231235959Z", "2026-12-31T23:59:59Z"},
        {"20210630120000Z", "2021-06-30T12:00:00Z"},
        {"20500101000000Z", "2050-01-01T00:00:00Z"},
        {"19991231235959Z", "1999-12-31T23:59:59Z"},
    };
    for (const auto& c : cases) {
        auto cert = make_cert({{{"CN", "x"}}, {}, "19900101000000Z", c.not_after}, nullptr);
        auto reading = _cert_reading_from_der(cert.der());
        ASSERT_TRUE(reading.has_value()) << c.not_after;
        EXPECT_EQ(reading->expires_at, c.text);
    }
}

TEST(CertReading, BytesThatAreNoCertificateGiveNone) {
    auto der = make_cert({{{"CN", "x"}}, {}}, nullptr).der();
    EXPECT_FALSE(_cert_reading_from_der("").has_value());
    EXPECT_FALSE(_cert_reading_from_der("not a certificate").has_value());
    EXPECT_FALSE(_cert_reading_from_der(der.substr(0, der.size() / 2)).has_value());
}

TEST(ReadCertExpiry, ReadsEvenCertificatesThatFailVerification) {
    auto& web = WebPeer::get();
    struct Case {
        std::string listener;
        std::string expires_at;
        std::optional<std::string> issuer;
    } cases[] = {
        {"valid", "2099-12-31T23:59:59Z", "Example Trust Services"},
        {"expired", "2021-06-30T12:00:00Z", "Example Trust Services"},
        {"self", "2040-02-29T10:11:12Z", "Self Signed Device"},
        {"wrongname", "2099-12-31T23:59:59Z", "Example Trust Services"},
    };
    for (const auto& c : cases) {
        auto reading = read_cert_expiry("127.0.0.1", web.port(c.listener));
        ASSERT_TRUE(reading.has_value()) << c.listener;
        EXPECT_EQ(reading->expires_at, c.expires_at) << c.listener;
        EXPECT_EQ(reading->issuer, c.issuer) << c.listener;
    }
}

TEST(ReadCertExpiry, ServerNameIndicationForNamesOnly) {
    auto& web = WebPeer::get();
    web.take_sni("valid");
    ASSERT_TRUE(read_cert_expiry("localhost", web.port("valid")).has_value());
    ASSERT_TRUE(read_cert_expiry("127.0.0.1", web.port("valid")).has_value());
    EXPECT_EQ(web.take_sni("valid"), (std::vector<std::string>{"localhost", "-"}));
}

TEST(ReadCertExpiry, FailuresGiveNone) {
    auto& web = WebPeer::get();
    EXPECT_FALSE(read_cert_expiry("127.0.0.1", probe_test::free_port()).has_value()) << "closed port";
    EXPECT_FALSE(read_cert_expiry("127.0.0.1", web.port("200")).has_value()) << "plain HTTP";
    EXPECT_FALSE(read_cert_expiry("127.0.0.1", web.port("garbage")).has_value()) << "closes after a line";
    EXPECT_FALSE(read_cert_expiry("127.0.0.1", 70000).has_value()) << "bad port";

    auto start = probe_test::Clock::now();
    EXPECT_FALSE(read_cert_expiry("127.0.0.1", web.port("stall"), 1).has_value()) << "silent server";
    double took = probe_test::seconds_since(start);
    EXPECT_GE(took, 0.9);
    EXPECT_LT(took, 3.0);
}

TEST(ReadCertExpiry, NoPortMeans443) {
    auto& web = WebPeer::get();
    if (web.port("default443") == 0) GTEST_SKIP() << "cannot listen on port 443 here (needs root)";
    for (std::optional<int> port : {std::optional<int>{}, std::optional<int>{0}}) {
        auto reading = read_cert_expiry(WebPeer::kDefaultPortHost, port);
        ASSERT_TRUE(reading.has_value());
        EXPECT_EQ(reading->expires_at, "2099-12-31T23:59:59Z");
    }
}
