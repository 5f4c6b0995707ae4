// The only translation unit that instantiates Beast's HTTP client templates.
#include "checks/http_client.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "app/constants.h"
#include "platform/net.h"
#include "server/ca_list.h"

namespace tamvik::checks::http {

namespace {

namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

constexpr std::size_t HEADER_LIMIT_BYTES = 64 * 1024;
// Interim (1xx) responses skipped before the real one; more is a broken server.
constexpr int MAX_INTERIM_RESPONSES = 8;
constexpr std::size_t READ_BYTES = 65536;

bool lower_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != b[i]) return false;
    }
    return true;
}

bool is_ipv4(const std::string& s) {
    unsigned char buf[4];
    return inet_pton(AF_INET, s.c_str(), buf) == 1;
}

bool is_ipv6(const std::string& s) {
    unsigned char buf[16];
    return inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
}

// Control characters and blanks would end up in the request line or a header.
bool has_unsafe_chars(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return true;
    return false;
}

// RFC 3986's removal of "." and ".." segments, for targets built from a relative Location.
std::string without_dot_segments(std::string_view target) {
    std::size_t q = target.find('?');
    std::string_view path = target.substr(0, q);
    std::vector<std::string_view> kept;
    bool trailing_slash = false;
    while (!path.empty()) {
        if (path.front() == '/') path.remove_prefix(1);
        std::size_t slash = path.find('/');
        std::string_view seg = path.substr(0, slash);
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
        trailing_slash = !path.empty() ? false : (seg.empty() || seg == "." || seg == "..");
        if (seg == ".") continue;
        if (seg == "..") {
            if (!kept.empty()) kept.pop_back();
            continue;
        }
        if (!seg.empty() || path.empty()) kept.push_back(seg);
    }
    std::string out;
    for (auto seg : kept) {
        out += '/';
        out += seg;
    }
    if (trailing_slash && (out.empty() || out.back() != '/')) out += '/';
    if (out.empty()) out = "/";
    if (q != std::string_view::npos) out += target.substr(q);
    return out;
}

std::string target_of(std::string_view rest) {
    rest = rest.substr(0, rest.find('#'));
    if (rest.empty()) return "/";
    if (rest.front() == '?') return "/" + std::string(rest);
    return std::string(rest);
}

std::string ms_text(std::chrono::milliseconds d) {
    return std::to_string(d.count()) + " ms";
}

std::string ssl_reason(const error_code& ec) {
    if (ec.category() == asio::error::get_ssl_category())
        if (const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value())))
            return reason;
    return ec.message();
}

// One verifying client context per CA file, shared by every request: reading the CA list is
// the costly part of a TLS set-up, and the file does not change while the agent runs.
std::shared_ptr<ssl::context> tls_context(const std::string& ca_file) {
    static std::mutex mutex;
    static std::map<std::string, std::shared_ptr<ssl::context>> cache;
    std::lock_guard lock(mutex);
    if (auto it = cache.find(ca_file); it != cache.end()) return it->second;
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                     ssl::context::no_compression);
    // Only this list: the system's store is never added.
    error_code ec = server::trust_ca_list(*ctx, ca_file);
    if (ec) throw Error(Failure::tls, "could not load the CA list " + ca_file + ": " + ssl_reason(ec));
    ctx->set_verify_mode(ssl::verify_peer);
    if (cache.size() >= 16) cache.clear();  // only tests use more than one or two files
    cache.emplace(ca_file, ctx);
    return ctx;
}

// Name look-up bounded by the deadline. The resolver's own thread cannot be interrupted, so
// at the deadline the coroutine goes on without it and a late answer is dropped. The handler
// and this coroutine run on the same executor one after the other, so no lock is needed.
asio::awaitable<tcp::resolver::results_type> resolve(const Url& url, Clock::time_point deadline) {
    struct State {
        error_code ec;
        tcp::resolver::results_type results;
        bool done = false;
        asio::steady_timer* waiter = nullptr;
    };
    auto ex = co_await asio::this_coro::executor;
    auto resolver = std::make_shared<tcp::resolver>(ex);
    auto state = std::make_shared<State>();
    asio::steady_timer timer(ex, deadline);
    state->waiter = &timer;
    struct Clear {
        State& s;
        ~Clear() { s.waiter = nullptr; }
    } clear{*state};
    resolver->async_resolve(url.host, url.port,
                            [state, resolver](const error_code& ec, tcp::resolver::results_type r) {
                                state->ec = ec;
                                state->results = std::move(r);
                                state->done = true;
                                if (state->waiter) state->waiter->cancel();
                            });
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!state->done) {
        resolver->cancel();
        throw Error(Failure::timeout, "resolving " + url.host + " timed out");
    }
    if (state->ec)
        throw Error(Failure::resolve, "could not resolve host " + url.host + ": " + state->ec.message());
    co_return std::move(state->results);
}

void set_peer_name(SSL* ssl, const Url& url) {
    if (url.host_is_literal) {
        // An address travels without SNI and must appear among the certificate's IP names.
        if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), url.host.c_str()) != 1)
            throw Error(Failure::tls, "could not set the address to verify: " + url.host);
        return;
    }
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set_tlsext_host_name(ssl, url.host.c_str()) != 1)
        throw Error(Failure::tls, "could not set the server name: " + url.host);
    if (SSL_set1_host(ssl, url.host.c_str()) != 1)
        throw Error(Failure::tls, "could not set the host name to verify: " + url.host);
}

[[noreturn]] void fail_wait(const error_code& ec, const char* what, std::chrono::milliseconds limit) {
    if (ec == beast::error::timeout)
        throw Error(Failure::timeout, std::string(what) + " timed out after " + ms_text(limit));
    if (ec == bhttp::error::body_limit) throw Error(Failure::too_large, "the response body is too large");
    if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
        ec == ssl::error::stream_truncated)
        throw Error(Failure::connection, std::string(what) + ": the server closed the connection early");
    if (ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category())
        throw Error(Failure::bad_response, std::string("a malformed HTTP response: ") + ec.message());
    throw Error(Failure::connection, std::string(what) + " failed: " + ssl_reason(ec));
}

bool is_redirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One parse of what is buffered or, when the parser needs more, one read under its own
// time-out: Beast's own reads wait for a whole header under one expiry, and the time-out is
// meant for each wait, not for the whole header.
template <class Stream, class Parser>
asio::awaitable<error_code> step(Stream& stream, beast::flat_buffer& buffer, Parser& parser,
                                 std::chrono::milliseconds wait) {
    if (buffer.size() > 0) {
        error_code ec;
        std::size_t n = parser.put(buffer.data(), ec);
        buffer.consume(n);
        if (ec != bhttp::error::need_more || n > 0)
            co_return ec == bhttp::error::need_more ? error_code{} : ec;
    }
    beast::get_lowest_layer(stream).expires_after(wait);
    auto [ec, n] =
        co_await stream.async_read_some(buffer.prepare(READ_BYTES), asio::as_tuple(asio::use_awaitable));
    buffer.commit(n);
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated) {
        // The end of a body that runs to the connection's close; anywhere else it is early.
        if (!parser.got_some()) co_return bhttp::error::end_of_stream;
        if (buffer.size() > 0) co_return error_code{};  // parse what came with it first
        error_code eof;
        parser.put_eof(eof);
        co_return eof;
    }
    co_return ec;
}

struct Exchange {
    Response response;
    std::optional<std::string> location;  // set when the caller is to follow it
};

template <class Stream>
asio::awaitable<Exchange> talk(Stream& stream, const Url& url, const GetOptions& o) {
    auto& lowest = beast::get_lowest_layer(stream);
    auto use = asio::as_tuple(asio::use_awaitable);

    bhttp::request<bhttp::empty_body> req{bhttp::verb::get, url.target, 11};
    std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
    if (!url.default_port) host += ":" + url.port;
    req.set(bhttp::field::host, host);
    req.set(bhttp::field::user_agent, std::string("tamvik-agent/") + AGENT_VERSION);
    req.set(bhttp::field::accept, "*/*");
    req.set(bhttp::field::connection, "close");

    const auto start = Clock::now();
    lowest.expires_after(o.wait_timeout);
    auto [wec, wn] = co_await bhttp::async_write(stream, req, use);
    (void)wn;
    if (wec) fail_wait(wec, "sending the request", o.wait_timeout);

    beast::flat_buffer buffer;
    std::optional<bhttp::response_parser<bhttp::buffer_body>> parser;
    int status = 0;
    for (int interim = 0;; ++interim) {
        parser.emplace();
        parser->header_limit(HEADER_LIMIT_BYTES);
        parser->body_limit(o.max_body_bytes ? o.max_body_bytes : std::numeric_limits<std::uint64_t>::max());
        while (!parser->is_header_done()) {
            error_code ec = co_await step(stream, buffer, *parser, o.wait_timeout);
            if (ec) fail_wait(ec, "waiting for the response", o.wait_timeout);
        }
        status = parser->get().result_int();
        if (status >= 200 || status == 101) break;
        if (interim == MAX_INTERIM_RESPONSES)
            throw Error(Failure::bad_response, "too many interim responses");
        // A 1xx response has no body: the real response follows in the same stream.
    }

    Exchange out;
    out.response.status = status;
    out.response.elapsed_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    auto& head = parser->get();
    if (o.max_redirects > 0 && is_redirect(status)) {
        auto loc = head.find(bhttp::field::location);
        if (loc != head.end()) {
            out.location = std::string(loc->value());
            co_return out;
        }
    }
    if (!o.on_body || (o.fail_on_error_status && status >= 400)) co_return out;
    if (auto length = parser->content_length(); length && o.max_body_bytes && *length > o.max_body_bytes)
        throw Error(Failure::too_large, "the response body is larger than the limit of " +
                                            std::to_string(o.max_body_bytes) + " bytes");

    std::vector<char> piece(o.piece_bytes);
    parser->eager(true);
    while (!parser->is_done()) {
        head.body().data = piece.data();
        head.body().size = piece.size();
        error_code ec = co_await step(stream, buffer, *parser, o.wait_timeout);
        if (ec == bhttp::error::need_buffer) ec = {};
        std::size_t got = piece.size() - head.body().size;
        if (got > 0) {
            o.on_body(piece.data(), got);
            out.response.body_bytes += got;
        }
        if (ec) fail_wait(ec, "reading the response body", o.wait_timeout);
    }
    co_return out;
}

asio::awaitable<void> connect(beast::tcp_stream& lowest, const std::vector<tcp::endpoint>& endpoints,
                              const Url& url, Clock::time_point deadline, std::chrono::milliseconds limit) {
    lowest.expires_at(deadline);
    auto [ec, ep] = co_await lowest.async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
    (void)ep;
    if (ec == beast::error::timeout)
        throw Error(Failure::timeout, "connecting to " + url.host + " timed out after " + ms_text(limit));
    if (ec)
        throw Error(Failure::connect,
                    "could not connect to " + url.host + " port " + url.port + ": " + ec.message());
}

asio::awaitable<Exchange> exchange(const Url& url, const GetOptions& o) {
    auto ex = co_await asio::this_coro::executor;
    const auto deadline = Clock::now() + o.connect_timeout;
    std::vector<tcp::endpoint> endpoints;
    if (url.host_is_literal) {
        error_code ec;
        auto address = asio::ip::make_address(url.host, ec);
        if (ec) throw Error(Failure::invalid_url, "invalid address " + url.host);
        endpoints.emplace_back(address, static_cast<unsigned short>(std::stoi(url.port)));
    } else {
        for (const auto& entry : co_await resolve(url, deadline))
            endpoints.push_back(entry.endpoint());
    }

    if (!url.https) {
        beast::tcp_stream stream(ex);
        co_await connect(stream, endpoints, url, deadline, o.connect_timeout);
        co_return co_await talk(stream, url, o);
    }

    auto ctx = tls_context(o.ca_file);
    beast::ssl_stream<beast::tcp_stream> stream(ex, *ctx);
    set_peer_name(stream.native_handle(), url);
    co_await connect(beast::get_lowest_layer(stream), endpoints, url, deadline, o.connect_timeout);
    beast::get_lowest_layer(stream).expires_at(deadline);
    auto [hec] =
        co_await stream.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    if (hec == beast::error::timeout)
        throw Error(Failure::timeout, "the TLS handshake with " + url.host + " timed out");
    if (hec) {
        long verify = SSL_get_verify_result(stream.native_handle());
        std::string why = verify != X509_V_OK ? X509_verify_cert_error_string(verify) : ssl_reason(hec);
        throw Error(Failure::tls, "TLS with " + url.host + " failed: " + why);
    }
    co_return co_await talk(stream, url, o);
}

}  // namespace

std::optional<Url> parse_url(std::string_view text) {
    if (has_unsafe_chars(text)) return std::nullopt;
    std::size_t sep = text.find("://");
    if (sep == std::string_view::npos) return std::nullopt;
    Url url;
    std::string_view scheme = text.substr(0, sep);
    if (lower_equal(scheme, "https"))
        url.https = true;
    else if (!lower_equal(scheme, "http"))
        return std::nullopt;
    std::string_view rest = text.substr(sep + 3);
    std::size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    url.target = target_of(end == std::string_view::npos ? std::string_view() : rest.substr(end));
    if (authority.find('@') != std::string_view::npos) return std::nullopt;

    std::string_view port;
    if (!authority.empty() && authority.front() == '[') {
        std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        url.host = std::string(authority.substr(1, close - 1));
        if (!is_ipv6(url.host)) return std::nullopt;
        url.host_is_literal = true;
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            port = after.substr(1);
        }
    } else {
        // The first colon ends the host: an IPv6 address without brackets leaves no host, or a
        // "port" that is not a number.
        std::size_t colon = authority.find(':');
        url.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) port = authority.substr(colon + 1);
        if (url.host.empty()) return std::nullopt;
        for (char c : url.host)
            if (!is_name_char(c)) return std::nullopt;
        url.host_is_literal = is_ipv4(url.host);
    }
    if (port.empty()) {
        url.port = url.https ? "443" : "80";
        url.default_port = true;
    } else {
        if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos)
            return std::nullopt;
        int n = std::stoi(std::string(port));
        if (n < 1 || n > 65535) return std::nullopt;
        url.port = std::to_string(n);
        url.default_port = n == (url.https ? 443 : 80);
    }
    return url;
}

std::optional<Url> redirect_target(const Url& base, std::string_view location) {
    while (!location.empty() && (location.front() == ' ' || location.front() == '\t'))
        location.remove_prefix(1);
    while (!location.empty() && (location.back() == ' ' || location.back() == '\t'))
        location.remove_suffix(1);
    if (location.empty() || has_unsafe_chars(location)) return std::nullopt;
    std::size_t sep = location.find("://");
    if (sep != std::string_view::npos &&
        location.substr(0, sep).find_first_of("/?#") == std::string_view::npos)
        return parse_url(location);
    if (location.substr(0, 2) == "//")
        return parse_url((base.https ? "https:" : "http:") + std::string(location));
    Url next = base;
    if (location.front() == '/') {
        next.target = without_dot_segments(target_of(location));
    } else {
        std::string_view path = base.target;
        path = path.substr(0, path.find('?'));
        std::size_t slash = path.rfind('/');
        std::string folder = slash == std::string_view::npos ? "/" : std::string(path.substr(0, slash + 1));
        next.target = without_dot_segments(target_of(folder + std::string(location)));
    }
    return next;
}

asio::awaitable<Response> get(std::string url_text, GetOptions options) {
    auto url = parse_url(url_text);
    if (!url) throw Error(Failure::invalid_url, "invalid URL: " + url_text);
    for (int redirects = 0;; ++redirects) {
        Exchange step = co_await exchange(*url, options);
        if (step.location) {
            if (redirects == options.max_redirects)
                throw Error(Failure::too_many_redirects,
                            "more than " + std::to_string(options.max_redirects) + " redirects");
            url = redirect_target(*url, *step.location);
            if (!url) throw Error(Failure::invalid_url, "invalid redirect to " + *step.location);
            continue;
        }
        if (options.fail_on_error_status && step.response.status >= 400)
            throw Error(Failure::error_status,
                        "the server returned HTTP status " + std::to_string(step.response.status));
        co_return step.response;
    }
}

Response get_blocking(const std::string& url, GetOptions options) {
    asio::io_context loop(1);
    std::exception_ptr failure;
    Response result;
    asio::co_spawn(loop, get(url, std::move(options)), [&](std::exception_ptr e, Response r) {
        failure = e;
        result = r;
    });
    loop.run();
    if (failure) std::rethrow_exception(failure);
    return result;
}

}  // namespace tamvik::checks::http
