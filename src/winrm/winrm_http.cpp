#include "winrm/winrm_http.h"

#include <algorithm>
#include <cerrno>

#include "winrm/winrm_ntlm.h"

namespace tamvik::checks {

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

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

bool has_token(std::string_view list, std::string_view token) {
    while (!list.empty()) {
        std::size_t comma = list.find(',');
        if (same_nocase(trim(list.substr(0, comma)), token)) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

std::optional<std::size_t> parse_size(std::string_view s, int base) {
    s = trim(s);
    if (s.empty() || s.size() > 15) return std::nullopt;
    std::size_t v = 0;
    for (char c : s) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (base == 16 && lower(c) >= 'a' && lower(c) <= 'f')
            d = lower(c) - 'a' + 10;
        else
            return std::nullopt;
        v = v * static_cast<std::size_t>(base) + static_cast<std::size_t>(d);
    }
    return v;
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

HttpResponseParser::State HttpResponseParser::parse_head() {
    // head_ holds the status line and header lines, CRLF separated, without the blank line.
    r_ = HttpResponse{};
    std::string_view h = head_;
    std::size_t eol = h.find("\r\n");
    std::string_view status_line = h.substr(0, eol);
    h = eol == std::string_view::npos ? std::string_view() : h.substr(eol + 2);
    if (status_line.substr(0, 5) != "HTTP/" || status_line.size() < 12) return State::bad;
    std::string_view version = status_line.substr(5, 3);
    if (version != "1.1" && version != "1.0") return State::bad;
    if (status_line[8] != ' ') return State::bad;
    auto code = parse_size(status_line.substr(9, 3), 10);
    if (!code || *code < 100 || *code > 999 || (status_line.size() > 12 && status_line[12] != ' '))
        return State::bad;
    r_.status = static_cast<int>(*code);
    r_.keep_alive = version == "1.1";
    while (!h.empty()) {
        eol = h.find("\r\n");
        std::string_view line = h.substr(0, eol);
        h = eol == std::string_view::npos ? std::string_view() : h.substr(eol + 2);
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) return State::bad;
        r_.headers.emplace_back(std::string(line.substr(0, colon)),
                                std::string(trim(line.substr(colon + 1))));
    }
    if (const std::string* c = r_.header("Connection")) {
        if (has_token(*c, "close")) r_.keep_alive = false;
        if (has_token(*c, "keep-alive")) r_.keep_alive = true;
    }
    if (r_.status < 200) {
        // An interim response: the real one follows.
        head_.clear();
        phase_ = Phase::head;
        return State::incomplete;
    }
    const std::string* te = r_.header("Transfer-Encoding");
    if (te && !same_nocase(trim(*te), "identity")) {
        if (!same_nocase(trim(*te), "chunked")) return State::bad;
        phase_ = Phase::chunk_size;
        return State::incomplete;
    }
    std::size_t length = 0;
    if (const std::string* cl = r_.header("Content-Length")) {
        auto n = parse_size(*cl, 10);
        if (!n) return State::bad;
        length = *n;
    } else if (r_.status != 204 && r_.status != 304) {
        // A body that runs to the end of the connection cannot share it with the next exchange.
        return State::bad;
    }
    if (length > HTTP_MAX_BODY_BYTES) return State::bad;
    remaining_ = length;
    phase_ = length == 0 ? Phase::done : Phase::body_length;
    return phase_ == Phase::done ? State::complete : State::incomplete;
}

HttpResponseParser::State HttpResponseParser::feed(std::string_view data, std::size_t& used) {
    used = 0;
    while (used < data.size() || phase_ == Phase::done) {
        switch (phase_) {
            case Phase::done:
                return State::complete;
            case Phase::head: {
                char c = data[used++];
                head_ += c;
                if (head_.size() > HTTP_MAX_HEADER_BYTES) return State::bad;
                if (head_.size() >= 4 && head_.compare(head_.size() - 4, 4, "\r\n\r\n") == 0) {
                    head_.resize(head_.size() - 4);
                    State s = parse_head();
                    if (s != State::incomplete) return s;
                }
                break;
            }
            case Phase::body_length: {
                std::size_t n = std::min(remaining_, data.size() - used);
                r_.body.append(data.substr(used, n));
                used += n;
                remaining_ -= n;
                if (remaining_ == 0) phase_ = Phase::done;
                break;
            }
            case Phase::chunk_size:
            case Phase::chunk_data_end:
            case Phase::trailer: {
                char c = data[used++];
                line_ += c;
                if (line_.size() > 4096) return State::bad;
                if (line_.size() < 2 || line_.compare(line_.size() - 2, 2, "\r\n") != 0) break;
                std::string_view l(line_.data(), line_.size() - 2);
                if (phase_ == Phase::chunk_data_end) {
                    if (!l.empty()) return State::bad;
                    phase_ = Phase::chunk_size;
                } else if (phase_ == Phase::trailer) {
                    if (l.empty()) phase_ = Phase::done;
                } else {
                    auto n = parse_size(l.substr(0, l.find(';')), 16);
                    if (!n) return State::bad;
                    if (*n > HTTP_MAX_BODY_BYTES - r_.body.size()) return State::bad;
                    remaining_ = *n;
                    phase_ = *n == 0 ? Phase::trailer : Phase::chunk_data;
                }
                line_.clear();
                break;
            }
            case Phase::chunk_data: {
                std::size_t n = std::min(remaining_, data.size() - used);
                r_.body.append(data.substr(used, n));
                used += n;
                remaining_ -= n;
                if (remaining_ == 0) phase_ = Phase::chunk_data_end;
                break;
            }
        }
    }
    return phase_ == Phase::done ? State::complete : State::incomplete;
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
