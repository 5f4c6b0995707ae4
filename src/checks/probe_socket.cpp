#include "checks/probe_socket.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>

namespace tamvik::checks::detail {

using Clock = std::chrono::steady_clock;

SocketFd& SocketFd::operator=(SocketFd&& o) noexcept {
    if (this != &o) {
        reset();
        fd_ = o.release();
    }
    return *this;
}

void SocketFd::reset() {
    platform::close_socket(fd_);
    fd_ = platform::invalid_socket;
}

bool wait_ready(platform::socket_handle fd, short events, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() < 0) return false;
        pollfd p{fd, events, 0};
        int rc =
            platform::poll_sockets(&p, 1, static_cast<int>(std::min<long long>(left.count() + 1, INT_MAX)));
        if (rc > 0) return true;
        if (rc == 0) return false;
        if (!platform::error_is_interrupt(platform::socket_error())) return false;
    }
}

namespace {

bool connect_one(platform::socket_handle fd, const addrinfo* ai, std::chrono::milliseconds limit) {
    if (::connect(fd, ai->ai_addr, static_cast<socklen_t>(ai->ai_addrlen)) == 0) return true;
    int err = platform::socket_error();
    if (!platform::error_is_in_progress(err) && !platform::error_is_interrupt(err)) return false;
    if (!wait_ready(fd, POLLOUT, limit)) return false;
    return platform::pending_error(fd) == 0;
}

}  // namespace

SocketFd connect_tcp(const std::string& host, int port, std::chrono::milliseconds per_attempt) {
    if (port < 0 || port > 65535) return SocketFd();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return SocketFd();
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, &::freeaddrinfo);
    for (const addrinfo* ai = res; ai; ai = ai->ai_next) {
        SocketFd fd(platform::open_socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol, true));
        if (!fd.valid()) continue;
        if (connect_one(fd.get(), ai, per_attempt)) return fd;
    }
    return SocketFd();
}

}  // namespace tamvik::checks::detail
