#include "winrm/winrm_http.h"

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <iterator>

#include "winrm/winrm_ntlm.h"

namespace tamvik::checks {

namespace bhttp = boost::beast::http;

namespace {

char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool same_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

std::chrono::milliseconds left_until(WinrmClock::time_point deadline) {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - WinrmClock::now()));
}

}  // namespace

const std::string* HttpResponse::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (same_nocase(k, name)) return &v;
    return nullptr;
}

std::vector<std::string> HttpResponse::headers_named(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : headers)
        if (same_nocase(k, name)) out.push_back(v);
    return out;
}

struct HttpResponseParser::Impl {
    std::optional<bhttp::response_parser<bhttp::string_body>> parser;
    // Bytes handed in but not yet taken by the parser: Beast wants a header, or a chunk's
    // size line, whole in one buffer.
    std::string pending;
    State state = State::incomplete;

    void start() {
        parser.emplace();
        parser->eager(true);
        parser->header_limit(static_cast<std::uint32_t>(HTTP_MAX_HEADER_BYTES));
        parser->body_limit(HTTP_MAX_BODY_BYTES);
    }

    // What Beast accepts but this client must not: another version than 1.0 or 1.1, a length
    // given twice (even if the same: two framings of one body are a smuggling risk), or a body
    // that ends only with the connection.
    bool acceptable_head() const {
        const auto& m = parser->get();
        if (m.version() != 10 && m.version() != 11) return false;
        auto lengths = m.equal_range(bhttp::field::content_length);
        if (lengths.first != lengths.second) {
            if (std::next(lengths.first) != lengths.second) return false;
            if (lengths.first->value().find(',') != boost::core::string_view::npos) return false;
        }
        return !parser->need_eof();
    }
};

HttpResponseParser::HttpResponseParser() : impl_(std::make_unique<Impl>()) {
    impl_->start();
}

HttpResponseParser::~HttpResponseParser() = default;

HttpResponseParser::State HttpResponseParser::feed(std::string_view data, std::size_t& used) {
    used = 0;
    Impl& p = *impl_;
    if (p.state != State::incomplete) return p.state;
    p.pending.append(data);
    std::size_t taken = 0;
    while (taken < p.pending.size()) {
        boost::system::error_code ec;
        std::size_t n =
            p.parser->put(boost::asio::buffer(p.pending.data() + taken, p.pending.size() - taken), ec);
        taken += n;
        if (ec == bhttp::error::need_more) break;
        if (ec || (p.parser->is_header_done() && !p.acceptable_head())) {
            p.pending.clear();
            return p.state = State::bad;
        }
        if (!p.parser->is_done()) {
            if (n == 0) break;
            continue;
        }
        auto& m = p.parser->get();
        if (m.result_int() < 200) {
            // An interim response: the real one follows.
            p.start();
            continue;
        }
        r_ = HttpResponse{};
        r_.status = m.result_int();
        r_.keep_alive = p.parser->keep_alive();
        for (const auto& field : m)
            r_.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        r_.body = std::move(m.body());
        // Whatever follows belongs to the next response; it all came with this call's data.
        std::size_t unread = p.pending.size() - taken;
        used = data.size() > unread ? data.size() - unread : 0;
        p.pending.clear();
        return p.state = State::complete;
    }
    p.pending.erase(0, taken);
    used = data.size();
    return State::incomplete;
}

HttpConnection::HttpConnection(std::string host, int port) : host_(std::move(host)), port_(port) {}

std::string HttpConnection::authority() const {
    std::string h = host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_;
    return h + ":" + std::to_string(port_);
}

void HttpConnection::connect(WinrmClock::time_point deadline) {
    fd_.reset();
    pending_.clear();
    auto limit = left_until(deadline);
    if (limit.count() <= 0) throw WinrmError("no time left to connect");
    fd_ = detail::connect_tcp(host_, port_, limit);
    if (!fd_.valid()) throw WinrmError("cannot connect to " + authority());
}

void HttpConnection::send_all(std::string_view data, WinrmClock::time_point deadline) {
    while (!data.empty()) {
        long n = platform::send_bytes(fd_.get(), data.data(), data.size());
        if (n > 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        int err = n < 0 ? platform::socket_error() : 0;
        if (n < 0 && platform::error_is_interrupt(err)) continue;
        if (n < 0 && platform::error_is_would_block(err) &&
            detail::wait_ready(fd_.get(), POLLOUT, left_until(deadline)))
            continue;
        throw WinrmError("sending to " + authority() + " failed");
    }
}

HttpResponse HttpConnection::post(const std::string& path,
                                  const std::vector<std::pair<std::string, std::string>>& headers,
                                  std::string_view body, WinrmClock::time_point deadline) {
    if (!fd_.valid()) throw WinrmError("the connection is closed");
    std::string request = "POST " + path + " HTTP/1.1\r\nHost: " + authority() +
                          "\r\nUser-Agent: tamvik-agent\r\nConnection: Keep-Alive\r\n";
    for (const auto& [k, v] : headers)
        request += k + ": " + v + "\r\n";
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    request += body;
    try {
        send_all(request, deadline);
        HttpResponseParser parser;
        std::size_t used = 0;
        auto state = parser.feed(pending_, used);
        pending_.erase(0, used);
        char buf[16384];
        while (state == HttpResponseParser::State::incomplete) {
            if (!detail::wait_ready(fd_.get(), POLLIN, left_until(deadline)))
                throw WinrmError("no reply from " + authority() + " in time");
            long n = platform::recv_bytes(fd_.get(), buf, sizeof buf);
            if (n < 0 && (platform::error_is_interrupt(platform::socket_error()) ||
                          platform::error_is_would_block(platform::socket_error())))
                continue;
            if (n <= 0) throw WinrmError(authority() + " closed the connection");
            std::string_view got(buf, static_cast<std::size_t>(n));
            state = parser.feed(got, used);
            pending_.append(got.substr(used));
        }
        if (state == HttpResponseParser::State::bad)
            throw WinrmError("a malformed HTTP reply from " + authority());
        HttpResponse r = std::move(parser.response());
        if (!r.keep_alive) close();
        return r;
    } catch (...) {
        close();
        throw;
    }
}

}  // namespace tamvik::checks
