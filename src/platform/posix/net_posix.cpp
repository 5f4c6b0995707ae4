#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/net.h"

namespace tamvik::platform {

socket_handle open_socket(int family, int type, int protocol, bool non_blocking) {
    return ::socket(family, type | SOCK_CLOEXEC | (non_blocking ? SOCK_NONBLOCK : 0), protocol);
}

void close_socket(socket_handle s) {
    if (s >= 0) ::close(s);
}

int socket_error() {
    return errno;
}
bool error_is_interrupt(int error) {
    return error == EINTR;
}
bool error_is_would_block(int error) {
    return error == EAGAIN || error == EWOULDBLOCK;
}
bool error_is_in_progress(int error) {
    return error == EINPROGRESS;
}
bool error_is_refused(int error) {
    return error == ECONNREFUSED;
}
const char* socket_error_text(int error) {
    return std::strerror(error);
}

int poll_sockets(pollfd* fds, std::size_t count, int timeout_ms) {
    return ::poll(fds, static_cast<nfds_t>(count), timeout_ms);
}

long send_bytes(socket_handle s, const void* data, std::size_t size) {
    return ::send(s, data, size, MSG_NOSIGNAL);
}
long recv_bytes(socket_handle s, void* buffer, std::size_t size) {
    return ::recv(s, buffer, size, 0);
}
long send_bytes_to(socket_handle s, const void* data, std::size_t size, const sockaddr* to,
                   socklen_t to_len) {
    return ::sendto(s, data, size, MSG_NOSIGNAL, to, to_len);
}
long recv_bytes_from(socket_handle s, void* buffer, std::size_t size, sockaddr* from, socklen_t* from_len) {
    return ::recvfrom(s, buffer, size, 0, from, from_len);
}

struct SigpipeBlock::Saved {
    sigset_t old;
    bool was_pending = false;
};

SigpipeBlock::SigpipeBlock() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    auto* saved = new Saved;
    saved->was_pending = sigismember(&pending, SIGPIPE) == 1;
    if (pthread_sigmask(SIG_BLOCK, &set, &saved->old) == 0)
        saved_ = saved;
    else
        delete saved;
}

SigpipeBlock::~SigpipeBlock() {
    if (!saved_) return;
    // A SIGPIPE raised while blocked is taken here, unless one was pending before us.
    if (!saved_->was_pending) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGPIPE);
        timespec zero{0, 0};
        while (sigtimedwait(&set, nullptr, &zero) == SIGPIPE) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &saved_->old, nullptr);
    delete saved_;
}

int pending_error(socket_handle s) {
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
    return err;
}

}  // namespace tamvik::platform
