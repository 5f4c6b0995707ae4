#include <climits>
#include <cstdio>
#include <string>

#include "platform/net.h"
#include "platform/windows/wide.h"

// After the Winsock headers, which it needs.
#include <mswsock.h>

namespace tamvik::platform {

socket_handle open_socket(int family, int type, int protocol, bool non_blocking) {
    // Not inheritable: a command started meanwhile must not keep our port open.
    SOCKET s =
        ::WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return s;
    if (type == SOCK_DGRAM) {
        // Windows would report an ICMP port-unreachable for an earlier datagram as a failed
        // receive on this socket; the BSD stack keeps it from unconnected sockets.
        BOOL report = FALSE;
        DWORD bytes = 0;
        ::WSAIoctl(s, SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &bytes, nullptr, nullptr);
    }
    if (non_blocking) {
        u_long on = 1;
        if (::ioctlsocket(s, FIONBIO, &on) != 0) {
            int err = ::WSAGetLastError();
            ::closesocket(s);
            ::WSASetLastError(err);
            return INVALID_SOCKET;
        }
    }
    return s;
}

void close_socket(socket_handle s) {
    if (s != INVALID_SOCKET) ::closesocket(s);
}

int socket_error() {
    return ::WSAGetLastError();
}
bool error_is_interrupt(int error) {
    return error == WSAEINTR;
}
bool error_is_would_block(int error) {
    return error == WSAEWOULDBLOCK;
}
bool error_is_in_progress(int error) {
    // Winsock reports a connect under way as "would block".
    return error == WSAEWOULDBLOCK || error == WSAEINPROGRESS;
}
bool error_is_refused(int error) {
    // A UDP socket learns of an ICMP port-unreachable as a reset.
    return error == WSAECONNREFUSED || error == WSAECONNRESET;
}
const char* socket_error_text(int error) {
    thread_local std::string text;
    text = system_message(static_cast<unsigned long>(error));
    return text.c_str();
}

int poll_sockets(pollfd* fds, std::size_t count, int timeout_ms) {
    return ::WSAPoll(fds, static_cast<ULONG>(count), timeout_ms);
}

namespace {
int clamp_len(std::size_t size) {
    return size > INT_MAX ? INT_MAX : static_cast<int>(size);
}
}  // namespace

long send_bytes(socket_handle s, const void* data, std::size_t size) {
    return ::send(s, static_cast<const char*>(data), clamp_len(size), 0);
}
long recv_bytes(socket_handle s, void* buffer, std::size_t size) {
    return ::recv(s, static_cast<char*>(buffer), clamp_len(size), 0);
}
long send_bytes_to(socket_handle s, const void* data, std::size_t size, const sockaddr* to,
                   socklen_t to_len) {
    return ::sendto(s, static_cast<const char*>(data), clamp_len(size), 0, to, to_len);
}
long recv_bytes_from(socket_handle s, void* buffer, std::size_t size, sockaddr* from, socklen_t* from_len) {
    return ::recvfrom(s, static_cast<char*>(buffer), clamp_len(size), 0, from, from_len);
}

// Winsock sends raise no signal.
struct SigpipeBlock::Saved {};
SigpipeBlock::SigpipeBlock() = default;
SigpipeBlock::~SigpipeBlock() = default;

int pending_error(socket_handle s) {
    int err = 0;
    int len = sizeof err;
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0)
        return ::WSAGetLastError();
    return err;
}

}  // namespace tamvik::platform
