// Socket helpers shared by the probes that open TCP connections themselves.
#pragma once

#include <chrono>
#include <string>

#include "platform/net.h"

namespace tamvik::checks::detail {

class SocketFd {
  public:
    using handle = platform::socket_handle;
    explicit SocketFd(handle fd = platform::invalid_socket) : fd_(fd) {}
    SocketFd(SocketFd&& o) noexcept : fd_(o.release()) {}
    SocketFd& operator=(SocketFd&& o) noexcept;
    SocketFd(const SocketFd&) = delete;
    SocketFd& operator=(const SocketFd&) = delete;
    ~SocketFd() { reset(); }
    handle get() const { return fd_; }
    bool valid() const { return fd_ != platform::invalid_socket; }
    handle release() {
        handle f = fd_;
        fd_ = platform::invalid_socket;
        return f;
    }
    void reset();

  private:
    handle fd_;
};

// Resolves host and tries every address in the resolver's order, each connect limited by
// per_attempt. Gives a connected, non-blocking, close-on-exec socket, or an invalid one.
SocketFd connect_tcp(const std::string& host, int port, std::chrono::milliseconds per_attempt);

// Waits until fd is ready for events (POLLIN/POLLOUT) or the time passes; false on time-out
// or error.
bool wait_ready(platform::socket_handle fd, short events, std::chrono::milliseconds limit);

}  // namespace tamvik::checks::detail
