#include "checks/cert_read.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>

#include "checks/probe_socket.h"
#include "platform/net.h"

namespace tamvik::checks {
namespace {

template <class T, void (*F)(T*)>
struct Deleter {
    void operator()(T* p) const { F(p); }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, Deleter<SSL_CTX, SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, Deleter<SSL, SSL_free>>;

bool is_address_literal(const std::string& host) {
    unsigned char buf[sizeof(in6_addr)];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// The first `limit` characters (code points) of valid UTF-8 text.
std::string first_chars(const std::string& utf8, std::size_t limit) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        if ((static_cast<unsigned char>(utf8[i]) & 0xC0) == 0x80) continue;
        if (count == limit) return utf8.substr(0, i);
        ++count;
    }
    return utf8;
}

// The issuer text; false when the attribute's value cannot be turned into text.
bool issuer_text(const X509* cert, std::optional<std::string>& out) {
    const X509_NAME* name = X509_get_issuer_name(cert);
    if (!name) return false;
    int idx = X509_NAME_get_index_by_NID(name, NID_organizationName, -1);
    if (idx < 0) idx = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
    if (idx < 0) {
        out.reset();
        return true;
    }
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
    unsigned char* utf8 = nullptr;
    int len = ASN1_STRING_to_UTF8(&utf8, data);
    if (len < 0) return false;
    std::string text(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(len));
    OPENSSL_free(utf8);
    out = first_chars(text, CERT_ISSUER_MAX_CHARS);
    return true;
}

std::optional<std::string> read_leaf_der(const std::string& host, int port, int timeout_s) {
    using Clock = std::chrono::steady_clock;
    const std::chrono::milliseconds limit = std::chrono::seconds(timeout_s);
    // Each wait has its own limit, so a peer that sends a byte now and then could hold the
    // read (and every later device's) for hours without this one.
    const auto deadline = Clock::now() + std::chrono::seconds(CERT_READ_OVERALL_LIMIT_S);
    detail::SocketFd fd = detail::connect_tcp(host, port, limit);
    if (!fd.valid()) return std::nullopt;

    SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) return std::nullopt;
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    SslPtr ssl(SSL_new(ctx.get()));
    if (!ssl || SSL_set_fd(ssl.get(), static_cast<int>(fd.get())) != 1) return std::nullopt;
    if (!is_address_literal(host) && SSL_set_tlsext_host_name(ssl.get(), host.c_str()) != 1)
        return std::nullopt;

    platform::SigpipeBlock no_sigpipe;
    for (;;) {
        int rc = SSL_connect(ssl.get());
        if (rc == 1) break;
        int err = SSL_get_error(ssl.get(), rc);
        short events = err == SSL_ERROR_WANT_READ ? POLLIN : err == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (events == 0 || left.count() <= 0 || !detail::wait_ready(fd.get(), events, std::min(limit, left)))
            return std::nullopt;
    }
    X509Ptr leaf(SSL_get1_peer_certificate(ssl.get()));
    if (!leaf) return std::nullopt;
    int len = i2d_X509(leaf.get(), nullptr);
    if (len <= 0) return std::nullopt;
    std::string der(static_cast<std::size_t>(len), '\0');
    auto* p = reinterpret_cast<unsigned char*>(der.data());
    if (i2d_X509(leaf.get(), &p) != len) return std::nullopt;
    return der;
}

}  // namespace

std::optional<CertReading> _cert_reading_from_der(std::string_view der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!cert) return std::nullopt;
    std::tm tm{};
    const ASN1_TIME* not_after = X509_get0_notAfter(cert.get());
    if (!not_after || ASN1_TIME_to_tm(not_after, &tm) != 1) return std::nullopt;
    char stamp[64];
    if (std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0) return std::nullopt;
    CertReading reading;
    reading.expires_at = stamp;
    if (!issuer_text(cert.get(), reading.issuer)) return std::nullopt;
    return reading;
}

std::optional<CertReading> read_cert_expiry(const std::string& host, std::optional<int> port, int timeout_s) {
    // The thread's OpenSSL error queue is shared with every other TLS user on this worker.
    ERR_clear_error();
    std::optional<std::string> der = read_leaf_der(host, port && *port != 0 ? *port : 443, timeout_s);
    std::optional<CertReading> reading = der ? _cert_reading_from_der(*der) : std::nullopt;
    ERR_clear_error();
    return reading;
}

}  // namespace tamvik::checks
