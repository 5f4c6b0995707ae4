// The HTTP probe of a build without an HTTP client (the Windows build, until the agent's own
// client replaces libcurl there): every http and https device is reported down, and the log
// says why once.
#include <atomic>

#include "app/log.h"
#include "checks/probes.h"

namespace tamvik::checks {

void init_http_client() {}

std::string _http_url(const std::string& address, std::optional<int> port, bool https) {
    std::string url = https ? "https://" : "http://";
    url += address;
    if (port && *port != 0) url += ":" + std::to_string(*port);
    return url;
}

ProbeResult check_http(const std::string&, std::optional<int>, int, bool, const std::string&) {
    static std::atomic<bool> warned{false};
    if (!warned.exchange(true)) log_warning("HTTP and HTTPS checks are not available in this build");
    return ProbeResult::down();
}

}  // namespace tamvik::checks
