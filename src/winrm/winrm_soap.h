// The WS-Management messages of one remote command in a cmd shell, and the reading of
// their replies. Pure functions over text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tamvik::checks::wsman {

inline constexpr std::string_view ACTION_CREATE = "http://schemas.xmlsoap.org/ws/2004/09/transfer/Create";
inline constexpr std::string_view ACTION_DELETE = "http://schemas.xmlsoap.org/ws/2004/09/transfer/Delete";
inline constexpr std::string_view ACTION_COMMAND =
    "http://schemas.microsoft.com/wbem/wsman/1/windows/shell/Command";
inline constexpr std::string_view ACTION_RECEIVE =
    "http://schemas.microsoft.com/wbem/wsman/1/windows/shell/Receive";
inline constexpr std::string_view ACTION_SIGNAL =
    "http://schemas.microsoft.com/wbem/wsman/1/windows/shell/Signal";
inline constexpr std::string_view SHELL_CMD_URI =
    "http://schemas.microsoft.com/wbem/wsman/1/windows/shell/cmd";
inline constexpr std::string_view SIGNAL_TERMINATE =
    "http://schemas.microsoft.com/wbem/wsman/1/windows/shell/signal/terminate";
// The WS-Management fault code of a Receive that reached its operation time-out.
inline constexpr std::string_view FAULT_CODE_TIMED_OUT = "2150858793";

// What every message of a shell carries in its header.
struct Header {
    std::string to;          // the endpoint URL
    std::string message_id;  // "uuid:..."
    int operation_timeout_s = 10;
    std::string shell_id;  // empty for Create
};

std::string create_shell(const Header& h);
std::string command(const Header& h, std::string_view command_line);
std::string receive(const Header& h, std::string_view command_id);
std::string signal_terminate(const Header& h, std::string_view command_id);
std::string delete_shell(const Header& h);

// A fresh "uuid:" message id from a random version-4 UUID.
std::string new_message_id();

struct Reply {
    std::string relates_to;
    bool fault = false;
    std::string fault_code;     // the WSManFault Code attribute, when present
    std::string fault_subcode;  // local part of the SOAP subcode value ("TimedOut")
    std::string fault_reason;
    std::string shell_id;    // Create
    std::string command_id;  // Command
    bool done = false;       // Receive: the command's state is Done
    std::optional<std::int64_t> exit_code;

    bool timed_out() const {
        return fault && (fault_code == FAULT_CODE_TIMED_OUT || fault_subcode == "TimedOut");
    }
};

// Reads a SOAP envelope; none when it is not one. `command_id` picks the state of that
// command from a Receive reply.
std::optional<Reply> parse_reply(std::string_view soap, std::string_view command_id = {});

}  // namespace tamvik::checks::wsman
