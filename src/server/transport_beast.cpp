// The only translation unit that instantiates the TLS WebSocket templates.
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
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
#include "server/ca_list.h"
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
    if (auto ec = trust_ca_list(*ctx, ca_file))
        throw std::runtime_error("Could not load the CA list " + ca_file + ": " + ec.message());
    ctx->set_verify_mode(asio::ssl::verify_peer);
    return ctx;
}

namespace {

using Stream = websocket::stream<beast::ssl_stream<beast::tcp_stream>, false>;

// Error texts without Boost's source-location suffix, readable in the "Connection lost" line.
[[noreturn]] void fail(const char* what, const boost::system::error_code& ec) {
    std::string msg = ec.message();
    if (ec.category() == asio::error::get_ssl_category()) {
        if (auto* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()))) msg = reason;
    }
    throw std::runtime_error(std::string(what) + ": " + msg);
}

class BeastConnection final : public WsConnection, public std::enable_shared_from_this<BeastConnection> {
  public:
    BeastConnection(asio::any_io_executor ex, asio::ssl::context& ctx)
        : ex_(ex), ws_(ex, ctx), read_wake_(ex, Never), writer_idle_(ex, Never), closed_wake_(ex, Never) {}

    Stream& stream() { return ws_; }

    asio::awaitable<void> send(std::string text) override {
        if (!open_) throw ConnectionClosed(closed_reason_);
        auto entry = std::make_shared<Outgoing>(ex_, std::move(text));
        queue_.push_back(entry);
        if (!writing_) {
            // One writer drains the queue (Beast allows one write at a time); each finished
            // frame wakes only its own sender, so a long queue costs linear time.
            writing_ = true;
            asio::co_spawn(ex_, drain(shared_from_this()), asio::detached);
        }
        while (!entry->done) {
            co_await entry->wake.async_wait(asio::as_tuple(asio::use_awaitable));
            if (!entry->done) throw boost::system::system_error(asio::error::operation_aborted);
        }
        if (entry->failure) throw ConnectionClosed(*entry->failure);
    }

    asio::awaitable<std::optional<std::string>> read() override {
        if (!incoming_ && !reading_) {
            if (!open_) throw ConnectionClosed(closed_reason_);
            // The read belongs to the connection, not to the task that asked: cancelling that
            // task must not abort a Beast read, which would leave no way to close cleanly.
            reading_ = true;
            asio::co_spawn(ex_, read_one(shared_from_this()), asio::detached);
        }
        while (!incoming_) {
            co_await read_wake_.async_wait(asio::as_tuple(asio::use_awaitable));
            if (!incoming_) throw boost::system::system_error(asio::error::operation_aborted);
        }
        Incoming in = std::move(*incoming_);
        incoming_.reset();
        if (in.failure) throw ConnectionClosed(*in.failure);
        co_return std::move(in.message);
    }

    bool is_open() const override { return open_; }

    void close() override {
        mark_closed("connection closed");
        drop_socket();
    }

    asio::awaitable<void> close_cleanly(std::chrono::milliseconds limit) override {
        auto self = shared_from_this();
        if (closing_) {
            // Someone else is closing: wait for that, which is bounded by its own limit.
            while (!closed_)
                co_await closed_wake_.async_wait(asio::as_tuple(asio::use_awaitable));
            co_return;
        }
        closing_ = true;
        if (open_) {
            mark_closed("connection closed");
            asio::steady_timer deadline(ex_, limit);
            deadline.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
                if (auto s = weak.lock(); s && !ec) s->drop_socket();
            });
            // The close frame follows the frame being written, never cuts into it.
            while (writing_)
                co_await writer_idle_.async_wait(asio::as_tuple(asio::use_awaitable));
            if (beast::get_lowest_layer(ws_).socket().is_open()) {
                // Close frame, the server's close frame, then TLS close_notify both ways.
                co_await ws_.async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
            }
            deadline.cancel();
        }
        drop_socket();
        closed_ = true;
        closed_wake_.cancel();
    }

    ~BeastConnection() override { close(); }

  private:
    static constexpr auto Never = asio::steady_timer::time_point::max();

    struct Outgoing {
        Outgoing(asio::any_io_executor ex, std::string t) : text(std::move(t)), wake(ex, Never) {}
        std::string text;
        asio::steady_timer wake;
        bool done = false;
        std::optional<std::string> failure;
        void finish(std::optional<std::string> why) {
            done = true;
            failure = std::move(why);
            wake.cancel();
        }
    };

    struct Incoming {
        std::optional<std::string> message;  // none: closed cleanly by the server
        std::optional<std::string> failure;
    };

    static asio::awaitable<void> drain(std::shared_ptr<BeastConnection> self) {
        while (self->open_ && !self->queue_.empty()) {
            auto entry = std::move(self->queue_.front());
            self->queue_.pop_front();
            auto [ec, n] = co_await self->ws_.async_write(asio::buffer(entry->text),
                                                          asio::as_tuple(asio::use_awaitable));
            (void)n;
            if (ec) {
                self->mark_closed(ec == websocket::error::closed ? "connection closed by the server"
                                                                 : ec.message());
                entry->finish(self->closed_reason_);
                break;
            }
            entry->finish(std::nullopt);
        }
        self->writing_ = false;
        self->fail_queued();
        self->writer_idle_.cancel();
    }

    static asio::awaitable<void> read_one(std::shared_ptr<BeastConnection> self) {
        beast::flat_buffer buf;
        auto [ec, n] = co_await self->ws_.async_read(buf, asio::as_tuple(asio::use_awaitable));
        (void)n;
        self->reading_ = false;
        Incoming in;
        if (ec == websocket::error::closed) {
            self->mark_closed("connection closed by the server");
        } else if (ec) {
            self->mark_closed(ec == beast::error::timeout ? "keep-alive ping not answered" : ec.message());
            in.failure = self->closed_reason_;
        } else {
            in.message = beast::buffers_to_string(buf.data());
        }
        self->incoming_ = std::move(in);
        self->read_wake_.cancel();
    }

    void mark_closed(std::string reason) {
        if (!open_) return;
        open_ = false;
        closed_reason_ = std::move(reason);
        fail_queued();
    }

    // Frames not yet handed to Beast are lost with the connection.
    void fail_queued() {
        if (open_) return;
        auto queued = std::move(queue_);
        queue_.clear();
        for (auto& entry : queued)
            entry->finish(closed_reason_);
    }

    void drop_socket() {
        boost::system::error_code ec;
        auto& sock = beast::get_lowest_layer(ws_).socket();
        sock.shutdown(tcp::socket::shutdown_both, ec);
        sock.close(ec);
    }

    asio::any_io_executor ex_;
    Stream ws_;
    std::deque<std::shared_ptr<Outgoing>> queue_;
    bool writing_ = false;
    bool reading_ = false;
    std::optional<Incoming> incoming_;
    asio::steady_timer read_wake_;
    asio::steady_timer writer_idle_;
    asio::steady_timer closed_wake_;
    bool open_ = true;
    bool closing_ = false;
    bool closed_ = false;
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
    // Every frame goes out in whole writes, and the last segment of one must not wait for
    // the server to acknowledge the one before: with the server's delayed acknowledgement
    // that held a large reply (a walk's result) back by 40 ms about every other time.
    boost::system::error_code nodelay_ec;
    lowest.socket().set_option(tcp::no_delay(true), nodelay_ec);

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
    // Every message is one frame: a server may rightly refuse continuation frames.
    ws.auto_fragment(false);
    ws.text(true);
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
