// The "wmi" check: one short PowerShell script run on a Windows host over WinRM, up when it
// exits with status 0. The pieces that are pure functions are open to tests.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "checks/probe_result.h"
#include "server/json.h"

namespace tamvik::checks {

inline constexpr int WINRM_PORT = 5985;
inline constexpr int WMI_TIMEOUT_S = 10;
// Each HTTP response may take the operation time-out plus this long to arrive.
inline constexpr int WINRM_READ_MARGIN_S = 5;
// A script that never ends must not hold a worker thread for ever.
inline constexpr int WINRM_CHECK_LIMIT_S = 30;
// Signal and Delete after a failure get this long in all, on top of the check limit.
inline constexpr int WINRM_CLEANUP_LIMIT_S = 5;

// Doubles every character that ends a PowerShell single-quoted string (U+0027 and
// U+2018..U+201B); nothing else changes.
std::string _ps_quote(std::string_view text);

// The script for a query, or none when the inputs make none. Members are passed as the
// record holds them (nullptr when absent).
std::optional<std::string> _wmi_build_ps_command(const json::Value* query_type,
                                                 const json::Value* service_name, const json::Value* drive,
                                                 const json::Value* threshold,
                                                 const json::Value* custom_command);

// The command line that hands the script to PowerShell: base64 of its UTF-16LE text.
// UTF-16LE bytes of UTF-8 text (invalid bytes become U+FFFD), as Windows reads scripts and passwords.
std::string _utf16le(std::string_view text);
std::string _powershell_command_line(std::string_view script);

// Runs the query's script on `address` (WinRM over HTTP, port 5985, NTLM with message
// encryption). Inputs that make no script are not up and contact no host.
ProbeResult check_wmi(const std::string& address, const std::string& username, const std::string& password,
                      const json::Value* query_type, const json::Value* service_name,
                      const json::Value* drive, const json::Value* threshold,
                      const json::Value* custom_command, int timeout_s = WMI_TIMEOUT_S);

}  // namespace tamvik::checks
