// The system's socket API for the few places that drive sockets directly: the BSD headers
// here, Winsock on Windows. The helpers hide where the two differ (the handle type, closing,
// error codes, non-blocking mode, buffer types, SIGPIPE), so the callers have one code path.
#pragma once

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#endif

#include <cstddef>

namespace tamvik::platform {

#if defined(_WIN32)
using socket_handle = SOCKET;
inline const socket_handle invalid_socket = INVALID_SOCKET;
#else
using socket_handle = int;
inline const socket_handle invalid_socket = -1;
#endif

// A socket that no child process inherits, in non-blocking mode when asked; invalid_socket
// on failure (socket_error() tells why).
socket_handle open_socket(int family, int type, int protocol, bool non_blocking);
void close_socket(socket_handle s);

// The error of the last failed socket call on this thread, and what kind it is.
int socket_error();
bool error_is_interrupt(int error);
bool error_is_would_block(int error);
// A non-blocking connect that goes on in the background.
bool error_is_in_progress(int error);
bool error_is_refused(int error);
// The system's text for a socket error.
const char* socket_error_text(int error);

// poll() over sockets; Windows has it as WSAPoll.
int poll_sockets(pollfd* fds, std::size_t count, int timeout_ms);

// Byte-buffer forms of the calls whose buffer types differ; a send never raises SIGPIPE.
long send_bytes(socket_handle s, const void* data, std::size_t size);
long recv_bytes(socket_handle s, void* buffer, std::size_t size);
long send_bytes_to(socket_handle s, const void* data, std::size_t size, const sockaddr* to, socklen_t to_len);
long recv_bytes_from(socket_handle s, void* buffer, std::size_t size, sockaddr* from, socklen_t* from_len);
// OpenSSL writes to its socket with write(): a peer that has gone away would raise SIGPIPE,
// which ends the process unless it is ignored. Held off in this thread while this lives;
// Windows has no such signal.
class SigpipeBlock {
  public:
    SigpipeBlock();
    ~SigpipeBlock();
    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;

  private:
    struct Saved;
    Saved* saved_ = nullptr;
};

// SO_ERROR of a socket after a background connect: 0 when it is connected.
int pending_error(socket_handle s);

}  // namespace tamvik::platform
