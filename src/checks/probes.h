// The reachability probes: each tests one address once, blocks until it has its answer and
// turns every failure it expects into a result that is not up. Safe to call from many
// threads at once; only the SSH host keys are shared between calls.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/paths.h"
#include "checks/probe_result.h"

namespace tamvik::checks {

inline constexpr int PING_TIMEOUT_S = 2;
inline constexpr int TCP_TIMEOUT_S = 3;
inline constexpr int TELNET_TIMEOUT_S = 3;
inline constexpr int HTTP_TIMEOUT_S = 5;
inline constexpr int SSH_TIMEOUT_S = 5;

// The system ping, one echo request; killed at timeout_s + 1 s. An address that could be
// read as an option or holds white space or control characters is not up and runs nothing.
ProbeResult check_ping(const std::string& address, int timeout_s = PING_TIMEOUT_S);

// A TCP connect to every address the name resolves to, in turn, each limited by timeout_s.
ProbeResult check_tcp(const std::string& address, int port, int timeout_s = TCP_TIMEOUT_S);
ProbeResult check_telnet(const std::string& address, int port, int timeout_s = TELNET_TIMEOUT_S);

// One GET to the server's root; any status code is up. A port of none or 0 means the
// scheme's standard port. HTTPS trusts only ca_file and must match the host in the URL.
// probe_http (checks/probe_http.h) run to its end on an event loop of the calling thread.
ProbeResult check_http(const std::string& address, std::optional<int> port = std::nullopt,
                       int timeout_s = HTTP_TIMEOUT_S, bool https = false,
                       const std::string& ca_file = cacert_path());

// An SSH password login (never key files or an agent), host key trusted on first use and
// remembered in known_hosts_file. The time-out bounds the connect, the banner and key
// exchange, and the authentication, each on its own.
ProbeResult check_ssh(const std::string& address, int port, const std::string& username,
                      const std::string& password, int timeout_s = SSH_TIMEOUT_S,
                      const std::string& known_hosts_file = known_hosts_path());

// Starts a new check pass: a host whose SSH key changed is warned about once per pass.
void begin_check_pass();

// The pieces of the probes that are pure functions, open to tests.
bool _is_safe_command_argument(std::string_view address);
std::vector<std::string> _ping_command(const std::string& address, int timeout_s, bool windows);
bool _ping_output_is_up(int exit_code, std::string_view raw_output);
std::string _http_url(const std::string& address, std::optional<int> port, bool https);
// The host field of a known_hosts line: the address for port 22, else "[address]:port".
std::string _ssh_host_field(const std::string& address, int port);

}  // namespace tamvik::checks
