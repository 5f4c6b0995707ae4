// The trap listener thread: UDP 162 on every IPv4 interface, for the life of the process. A trap
// of a generic kind from a known device becomes an immediate status on the current connection.
#include "snmp/trap_listener.h"

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include "app/log.h"
#include "checks/dispatch.h"
#include "platform/net.h"
#include "server/messages.h"
#include "snmp/snmp_exchange.h"
#include "snmp/snmp_trap.h"

namespace tamvik::snmp {

const json::Value* _trap_device(const server::DeviceList& devices, std::string_view sender) {
    for (const json::Value& record : devices) {
        const json::Value* ip = record.get("ipAddress");
        if (ip && ip->is_string() && ip->as_string() == sender) return &record;
    }
    return nullptr;
}

}  // namespace tamvik::snmp

namespace tamvik::server {

void TamvikAgent::_trap_listener_thread() {
    _trap_listener_thread("0.0.0.0", snmp::SNMP_TRAP_PORT);
}

void TamvikAgent::_trap_listener_thread(const std::string& address, int port) {
    platform::socket_handle fd = platform::open_socket(AF_INET, SOCK_DGRAM, 0, false);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<std::uint16_t>(port));
    std::string error;
    if (fd == platform::invalid_socket)
        error = platform::socket_error_text(platform::socket_error());
    else if (::inet_pton(AF_INET, address.c_str(), &local.sin_addr) != 1)
        error = std::error_code(EINVAL, std::generic_category()).message();
    else if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
        error = platform::socket_error_text(platform::socket_error());
    if (!error.empty()) {
        platform::close_socket(fd);
        log_warning(
            "SNMP trap listener disabled \u2014 could not bind UDP %d (%s). This usually means the agent "
            "isn't "
            "running with administrator/root privileges. Regular polling is unaffected; you just won't get "
            "instant trap-triggered alerts.",
            port, error);
        return;
    }
    log_info("SNMP trap listener active on UDP %d.", port);

    char buf[snmp::SNMP_MAX_DATAGRAM_BYTES];
    for (;;) {
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        long n =
            platform::recv_bytes_from(fd, buf, sizeof buf, reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n < 0) {
            // Skipped like any bad datagram; the pause keeps a lasting error from spinning a core.
            if (!platform::error_is_interrupt(platform::socket_error()))
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        if (from_len < static_cast<socklen_t>(sizeof(sockaddr_in)) || from.sin_family != AF_INET) continue;
        auto trap = snmp::_snmp_parse_trap(std::string_view(buf, static_cast<std::size_t>(n)));
        if (!trap) continue;
        auto status = snmp::_snmp_trap_status(trap->trap_type);
        if (!status) continue;
        char sender[INET_ADDRSTRLEN] = {};
        if (!::inet_ntop(AF_INET, &from.sin_addr, sender, sizeof sender)) continue;
        // The list is immutable once published: this copy stays valid while the loop replaces it.
        auto list = devices();
        const json::Value* device = snmp::_trap_device(*list, sender);
        if (!device) continue;
        log_info("SNMP trap: %s -> %s (device %s)", sender, *status, checks::device_label(*device));
        // A record without an id has nothing the server could file the status under.
        if (const json::Value* id = device->get("id")) _forward_trap_status(*id, std::string(*status));
    }
}

void TamvikAgent::_forward_trap_status(const json::Value& device_id, const std::string& status) {
    // A trap reports no response time, and it leaves the check pass's last-status memory alone.
    post_send(status_message(device_id, status == "up", std::nullopt));
}

}  // namespace tamvik::server
