#include <chrono>
#include <string>

#include "app/utf8.h"
#include "checks/probes.h"
#include "checks/probes_async.h"
#include "platform/async_process.h"
#include "platform/platform.h"

namespace tamvik::checks {
namespace {

// Undecodable bytes are dropped rather than replaced, so a stray byte inside a word does
// not hide it; only ASCII words are searched for, so ASCII lower-casing is enough.
std::string decode_lower(std::string_view raw) {
    std::string out = utf8_valid_only(raw);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

bool _is_safe_command_argument(std::string_view address) {
    // The address is the last argument of a command run as the agent's user: a leading "-"
    // would be taken as an option (a flood, under root).
    if (!address.empty() && address.front() == '-') return false;
    for (unsigned char c : address)
        if (c <= 0x20 || c == 0x7F) return false;
    return true;
}

std::vector<std::string> _ping_command(const std::string& address, int timeout_s, bool windows) {
    if (windows) return {"ping", "-n", "1", "-w", std::to_string(timeout_s * 1000), address};
    return {"ping", "-c", "1", "-W", std::to_string(timeout_s), address};
}

bool _ping_output_is_up(int exit_code, std::string_view raw_output) {
    if (exit_code != 0) return false;
    // Windows ping exits with 0 when a router answers "destination host unreachable".
    std::string text = decode_lower(raw_output);
    return text.find("unreachable") == std::string::npos && text.find("timed out") == std::string::npos;
}

ProbeResult check_ping(const std::string& address, int timeout_s) {
    if (!_is_safe_command_argument(address)) return ProbeResult::down();
    auto argv = _ping_command(address, timeout_s, platform::is_windows());
    auto start = std::chrono::steady_clock::now();
    auto run = platform::run_process(argv, timeout_s + 1.0);
    std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
    if (!run.started || run.timed_out || !_ping_output_is_up(run.exit_code, run.output))
        return ProbeResult::down();
    return ProbeResult::up_after(elapsed.count());
}

boost::asio::awaitable<ProbeResult> check_ping_async(std::string address, int timeout_s) {
    if (!_is_safe_command_argument(address)) co_return ProbeResult::down();
    auto argv = _ping_command(address, timeout_s, platform::is_windows());
    auto start = std::chrono::steady_clock::now();
    auto run = co_await platform::run_process_async(std::move(argv), timeout_s + 1.0);
    std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
    if (!run.started || run.timed_out || !_ping_output_is_up(run.exit_code, run.output))
        co_return ProbeResult::down();
    co_return ProbeResult::up_after(elapsed.count());
}

}  // namespace tamvik::checks
