// One HTTP/1.1 GET over plain TCP or TLS, on the caller's executor, for the HTTP probe and the
// installer download. Beast is instantiated in http_client.cpp alone; callers see only this
// interface. TLS trusts only the CA file it is given, never the system store; names are
// checked by SNI and host-name match, address literals by address match. No proxy is used.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tamvik::checks::http {

namespace asio = boost::asio;

struct Url {
    bool https = false;
    std::string host;  // without brackets
    std::string port;  // always present: the scheme's standard port when the URL had none
    std::string target;
    bool host_is_literal = false;
    bool default_port = true;
};

// "http://" or "https://" (any case), a host, an optional port of 1 to 65535, an optional
// path. An IPv6 address must be written in brackets; without them the URL is invalid, as is
// one with user information or white space.
std::optional<Url> parse_url(std::string_view text);
// Where a Location header leads from `base`: an absolute URL, "//host…", "/path" or a path
// relative to the base's folder.
std::optional<Url> redirect_target(const Url& base, std::string_view location);

enum class Failure {
    invalid_url,
    resolve,
    connect,
    timeout,
    tls,
    connection,  // sending failed or the server closed early
    bad_response,
    too_many_redirects,
    error_status,
    too_large,
};

struct Error : std::runtime_error {
    Error(Failure f, const std::string& message) : std::runtime_error(message), failure(f) {}
    Failure failure;
};

struct GetOptions {
    std::string ca_file;                              // for https
    std::chrono::milliseconds connect_timeout{5000};  // name look-up, TCP connect and TLS together
    std::chrono::milliseconds wait_timeout{5000};     // each send and each wait for data
    int max_redirects = 0;                            // 0: a redirect is the answer
    bool fail_on_error_status = false;                // a final status of 400 or more throws
    // When set, the body is read and handed over in pieces of at most piece_bytes, in order;
    // otherwise the exchange ends with the response headers. A throw from it ends the GET.
    std::function<void(const char*, std::size_t)> on_body;
    std::size_t piece_bytes = 65536;
    std::uint64_t max_body_bytes = 0;  // 0: no limit
};

struct Response {
    int status = 0;
    // From the moment the last request starts to go out until its response headers are in.
    double elapsed_ms = 0;
    std::uint64_t body_bytes = 0;
};

// Throws Error for every failure; anything on_body throws passes through unchanged.
asio::awaitable<Response> get(std::string url, GetOptions options);

// Runs get() to its end on an event loop of the calling thread, for callers that may block.
Response get_blocking(const std::string& url, GetOptions options);

}  // namespace tamvik::checks::http
