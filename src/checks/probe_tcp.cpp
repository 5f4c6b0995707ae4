#include <chrono>

#include "checks/probe_socket.h"
#include "checks/probes.h"

namespace tamvik::checks {

ProbeResult check_tcp(const std::string& address, int port, int timeout_s) {
    auto start = std::chrono::steady_clock::now();
    detail::SocketFd fd = detail::connect_tcp(address, port, std::chrono::seconds(timeout_s));
    if (!fd.valid()) return ProbeResult::down();
    std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
    fd.reset();
    return ProbeResult::up_after(elapsed.count());
}

// No Telnet negotiation: a service that accepts the connection is enough.
ProbeResult check_telnet(const std::string& address, int port, int timeout_s) {
    return check_tcp(address, port, timeout_s);
}

}  // namespace tamvik::checks
