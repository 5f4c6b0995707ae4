// The only translation unit that instantiates the TLS WebSocket templates.
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <deque>

#include "app/constants.h"
#include "server/transport.h"

namespace tamvik::server {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

ServerUrl parse_server_url(const std::string& url) {
    const std::string scheme = "wss://";
    if (url.size() < scheme.size() ||
        !std::equal(scheme.begin(), scheme.end(), url.begin(),
                    [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); }))
        throw std::runtime_error("only wss:// server URLs are allowed, not " + url);
    std::string rest = url.substr(scheme.size());
    std::size_t slash = rest.find_first_of("/?");
    std::string authority = rest.substr(0, slash);
    ServerUrl out;
    out.target = slash == std::string::npos ? "/" : rest.substr(slash);
    if (!out.target.empty() && out.target[0] == '?') out.target = "/" + out.target;
    if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
    std::string port = "443";
    if (!authority.empty() && authority[0] == '[') {
        std::size_t close = authority.find(']');
        if (close == std::string::npos) throw std::runtime_error("invalid server URL: " + url);
        out.host = authority.substr(1, close - 1);
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':') throw std::runtime_error("invalid server URL: " + url);
            port = authority.substr(close + 2);
        }
    } else {
        std::size_t colon = authority.rfind(':');
        out.host = authority.substr(0, colon);
        if (colon != std::string::npos) port = authority.substr(colon + 1);
    }
    if (out.host.empty()) throw std::runtime_error("invalid server URL (no host): " + url);
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(port) < 1 || std::stoi(port) > 65535)
        throw std::runtime_error("invalid port in server URL: " + url);
    out.port = port;
    return out;
}

std::unique_ptr<asio::ssl::context> make_client_tls_context(const std::string& ca_file) {
    auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                     asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                     asio::ssl::context::no_tlsv1_1);
    boost::system::error_code ec;
    ctx->load_verify_file(ca_file, ec);
    if (ec) throw std::runtime_error("Could not load the CA list " + ca_file + ": " + ec.message());
    ctx->set_verify_mode(asio::ssl::verify_peer);
    return ctx;
}

namespace {

using Stream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// Error texts without Boost's source-location suffix, readable in the "Connection lost" line.
[[noreturn]] void fail(const char* what, const boost::system::error_code& ec) {
    std::string msg = ec.message();
    if (ec.category() == asio::error::get_ssl_category()) {
        if (auto* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()))) msg = reason;
    }
    throw std::runtime_error(std::string(what) + ": " + msg);
}

class BeastConnection final : public WsConnection {
  public:
    BeastConnection(asio::any_io_executor ex, asio::ssl::context& ctx)
        : ws_(ex, ctx), writer_idle_(ex, asio::steady_timer::time_point::max()) {}

    Stream& stream() { return ws_; }

    asio::awaitable<void> send(std::string text) override {
        // Beast allows one write at a time: later senders wait their turn in order.
        std::uint64_t ticket = next_ticket_++;
        while (serving_ != ticket) {
            if (!open_) break;
            co_await writer_idle_.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        struct Turn {
            BeastConnection* self;
            ~Turn() {
                ++self->serving_;
                self->writer_idle_.cancel();
            }
        } turn{this};
        if (!open_) throw ConnectionClosed(closed_reason_);
        ws_.text(true);
        auto [ec, n] = co_await ws_.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
        (void)n;
        if (ec) {
            mark_closed(ec == websocket::error::closed ? "connection closed by the server" : ec.message());
            throw ConnectionClosed(closed_reason_);
        }
    }

    asio::awaitable<std::optional<std::string>> read() override {
        if (!open_) throw ConnectionClosed(closed_reason_);
        beast::flat_buffer buf;
        auto [ec, n] = co_await ws_.async_read(buf, asio::as_tuple(asio::use_awaitable));
        (void)n;
        if (ec == websocket::error::closed) {
            mark_closed("connection closed by the server");
            co_return std::nullopt;
        }
        if (ec) {
            std::string reason = ec == beast::error::timeout ? "keep-alive ping not answered" : ec.message();
            mark_closed(reason);
            throw ConnectionClosed(reason);
        }
        co_return beast::buffers_to_string(buf.data());
    }

    bool is_open() const override { return open_; }

    void close() override {
        mark_closed("connection closed");
        boost::system::error_code ec;
        auto& sock = beast::get_lowest_layer(ws_).socket();
        sock.shutdown(tcp::socket::shutdown_both, ec);
        sock.close(ec);
    }

    ~BeastConnection() override { close(); }

  private:
    void mark_closed(std::string reason) {
        if (!open_) return;
        open_ = false;
        closed_reason_ = std::move(reason);
        writer_idle_.cancel();
    }

    Stream ws_;
    asio::steady_timer writer_idle_;
    std::uint64_t next_ticket_ = 0;
    std::uint64_t serving_ = 0;
    bool open_ = true;
    std::string closed_reason_ = "connection closed";
};

}  // namespace

asio::awaitable<std::shared_ptr<WsConnection>> open_ws(asio::any_io_executor ex, asio::ssl::context& ctx,
                                                       const ServerUrl& url, WsOptions options) {
    auto conn = std::make_shared<BeastConnection>(ex, ctx);
    Stream& ws = conn->stream();
    auto& lowest = beast::get_lowest_layer(ws);
    auto use = asio::as_tuple(asio::use_awaitable);

    tcp::resolver resolver(ex);
    auto [rec, endpoints] = co_await resolver.async_resolve(url.host, url.port, use);
    if (rec) fail("could not resolve the server", rec);

    lowest.expires_after(std::chrono::seconds(options.open_timeout_s));
    auto [cec, ep] = co_await lowest.async_connect(endpoints, use);
    (void)ep;
    if (cec) fail("could not connect", cec);

    SSL* ssl = ws.next_layer().native_handle();
    boost::system::error_code addr_ec;
    auto literal = asio::ip::make_address(url.host, addr_ec);
    if (addr_ec) {
        // Only names travel as SNI; an address literal is matched against the IP SANs.
        SSL_set_tlsext_host_name(ssl, url.host.c_str());
        SSL_set1_host(ssl, url.host.c_str());
    } else {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), literal.to_string().c_str());
    }

    auto [hec] = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client, use);
    if (hec) fail("TLS handshake failed", hec);

    lowest.expires_never();
    websocket::stream_base::timeout t{};
    t.handshake_timeout = std::chrono::seconds(options.open_timeout_s);
    t.idle_timeout = std::chrono::seconds(options.keepalive_idle_s);
    t.keep_alive_pings = true;
    ws.set_option(t);
    ws.read_message_max(options.max_frame_bytes);
    ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
        req.set(beast::http::field::user_agent, std::string("tamvik-agent/") + AGENT_VERSION);
    }));
    std::string host_header = url.host;
    if (host_header.find(':') != std::string::npos) host_header = "[" + host_header + "]";
    if (url.port != "443") host_header += ":" + url.port;
    auto [wec] = co_await ws.async_handshake(host_header, url.target, use);
    if (wec) fail("WebSocket upgrade failed", wec);
    co_return conn;
}

}  // namespace tamvik::server
