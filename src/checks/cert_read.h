// Reading the expiry date and issuer of a TLS server's certificate, without verifying it,
// so that expired and self-signed certificates give their dates too.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tamvik::checks {

inline constexpr int CERT_READ_TIMEOUT_S = 8;
// The whole read, connect and handshake together, never takes longer than this.
inline constexpr int CERT_READ_OVERALL_LIMIT_S = 30;
inline constexpr std::size_t CERT_ISSUER_MAX_CHARS = 120;

struct CertReading {
    std::string expires_at;             // notAfter in UTC, "%Y-%m-%dT%H:%M:%SZ"
    std::optional<std::string> issuer;  // issuer O, else CN, at most 120 characters; none without both
};

// Connects to host (443 when port is none or 0), completes the TLS handshake and reads the
// leaf certificate. Server name indication only when host is a name, not an address.
// None on any failure. Blocks for up to timeout_s per network wait and
// CERT_READ_OVERALL_LIMIT_S in all.
std::optional<CertReading> read_cert_expiry(const std::string& host, std::optional<int> port = std::nullopt,
                                            int timeout_s = CERT_READ_TIMEOUT_S);

// The reading of one DER-encoded certificate; none when it does not parse.
std::optional<CertReading> _cert_reading_from_der(std::string_view der);

}  // namespace tamvik::checks
