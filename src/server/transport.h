// The secure WebSocket to the server, behind a small interface so that only one
// translation unit pays for compiling the WebSocket and TLS templates.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace tamvik::server {

namespace asio = boost::asio;

struct ServerUrl {
    std::string host;  // without brackets for IPv6 literals
    std::string port;
    std::string target;  // path and query, at least "/"
};

// Parses a wss:// URL; throws std::runtime_error for any other scheme, so the token never
// travels in the clear.
ServerUrl parse_server_url(const std::string& url);

// A send or read on a connection that has ended.
struct ConnectionClosed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class WsConnection {
  public:
    virtual ~WsConnection() = default;

    // Sends the text as one text frame, however long. Sends from different tasks go out in
    // the order they were made, never interleaved. Throws ConnectionClosed when the
    // connection has ended or ends before the frame is written; a sender that is cancelled
    // while it waits gets operation_aborted, and its frame may still go out.
    virtual asio::awaitable<void> send(std::string text) = 0;
    // Next data message (text or binary); empty optional once the server closed cleanly.
    virtual asio::awaitable<std::optional<std::string>> read() = 0;
    virtual bool is_open() const = 0;
    // Ends the connection at once, without a close frame; pending operations fail.
    virtual void close() = 0;
    // Ends the connection the polite way: a close frame with code 1000 and TLS close_notify,
    // waiting at most `limit` for the server's part, then the socket is dropped whatever
    // happened. Frames still queued are not sent. Never throws.
    virtual asio::awaitable<void> close_cleanly(std::chrono::milliseconds limit) {
        (void)limit;
        close();
        co_return;
    }
};

struct WsOptions {
    int open_timeout_s = 30;
    int keepalive_idle_s = 40;  // a ping after half of it in silence, lost after all of it
    std::size_t max_frame_bytes = 64u << 20;
};

// TCP connect, TLS (certificate verified by `ctx`, host name matched; SNI for names only)
// and the WebSocket upgrade. Throws on any failure.
asio::awaitable<std::shared_ptr<WsConnection>> open_ws(asio::any_io_executor ex, asio::ssl::context& ctx,
                                                       const ServerUrl& url, WsOptions options = {});

// The client TLS context: trusts only the given CA file, verifies the peer.
std::unique_ptr<asio::ssl::context> make_client_tls_context(const std::string& ca_file);

}  // namespace tamvik::server
