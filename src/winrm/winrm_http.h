// A small HTTP/1.1 client for WinRM: one kept-alive TCP connection (the NTLM session
// belongs to it), blocking, every wait bounded by a deadline. The response reader is a pure
// parser open to tests.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "checks/probe_socket.h"

namespace tamvik::checks {

using WinrmClock = std::chrono::steady_clock;

// Header blocks and bodies beyond these are refused; no WinRM reply comes near them.
inline constexpr std::size_t HTTP_MAX_HEADER_BYTES = 64 * 1024;
inline constexpr std::size_t HTTP_MAX_BODY_BYTES = 8 * 1024 * 1024;

struct HttpResponse {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool keep_alive = true;

    // The first header of that name, case-insensitive.
    const std::string* header(std::string_view name) const;
    // Every value of that header, in order (WWW-Authenticate may come more than once).
    std::vector<std::string> headers_named(std::string_view name) const;
};

// Reads one response from bytes as they arrive. Interim 1xx responses are skipped. A body
// must be framed by Content-Length (given once) or chunked encoding: a body that runs to the
// end of the connection could not share it with the next exchange.
class HttpResponseParser {
  public:
    enum class State { incomplete, complete, bad };
    HttpResponseParser();
    ~HttpResponseParser();
    HttpResponseParser(const HttpResponseParser&) = delete;
    HttpResponseParser& operator=(const HttpResponseParser&) = delete;
    // Consumes what it can of `data`; bytes beyond a complete response are left unread.
    State feed(std::string_view data, std::size_t& used);
    HttpResponse& response() { return r_; }

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    HttpResponse r_;
};

class HttpConnection {
  public:
    HttpConnection(std::string host, int port);

    // Throws WinrmError when no connection comes about before the deadline.
    void connect(WinrmClock::time_point deadline);
    // Sends one POST and reads its response, both before the deadline; throws WinrmError
    // otherwise. After a failed exchange the connection is closed.
    HttpResponse post(const std::string& path,
                      const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body,
                      WinrmClock::time_point deadline);
    bool is_open() const { return fd_.valid(); }
    void close() { fd_.reset(); }
    // "host:port" as the Host header and URLs need it (IPv6 literals in brackets).
    std::string authority() const;

  private:
    void send_all(std::string_view data, WinrmClock::time_point deadline);
    std::string host_;
    int port_;
    detail::SocketFd fd_;
    std::string pending_;  // bytes read past the last response
};

}  // namespace tamvik::checks
