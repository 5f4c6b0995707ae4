// A WS-Management client of our own: runs one command line in a new cmd shell on a Windows
// host over HTTP, authenticated with NTLM ("Negotiate") and every message sealed, and gives
// the command's exit code.
#pragma once

#include <cstdint>
#include <string>

#include "winrm/winrm.h"

namespace tamvik::checks {

struct WinrmLimits {
    int port = WINRM_PORT;
    int operation_timeout_s = WMI_TIMEOUT_S;
    double read_limit_s = WMI_TIMEOUT_S + WINRM_READ_MARGIN_S;
    double check_limit_s = WINRM_CHECK_LIMIT_S;
    double cleanup_limit_s = WINRM_CLEANUP_LIMIT_S;
};

// Create, Command, Receive until Done with an exit code, then Signal and Delete (those two
// also after a failure, once the shell exists). Throws WinrmError on any failure, a fault,
// a refused login or the check limit.
std::int64_t winrm_run_command(const std::string& host, const std::string& username,
                               const std::string& password, const std::string& command_line,
                               const WinrmLimits& limits = {});

}  // namespace tamvik::checks
