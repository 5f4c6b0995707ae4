#include "server/state.h"

#include <atomic>
#include <memory>

#include "app/settings.h"

namespace tamvik::server {
namespace {
std::atomic<std::shared_ptr<const std::string>> g_branch;
// INT64_MIN stands for "none": the accepted ranges never reach it.
constexpr std::int64_t kNone = INT64_MIN;
std::atomic<std::int64_t> g_interval{kNone};
std::atomic<std::int64_t> g_delay{kNone};

std::optional<std::int64_t> load(const std::atomic<std::int64_t>& a) {
    std::int64_t v = a.load();
    if (v == kNone) return std::nullopt;
    return v;
}
}  // namespace

std::optional<std::string> branch_name() {
    auto p = g_branch.load();
    if (!p) return std::nullopt;
    return *p;
}
void set_branch_name(std::string name) {
    g_branch.store(std::make_shared<const std::string>(std::move(name)));
}

std::optional<std::int64_t> server_check_interval() {
    return load(g_interval);
}
std::optional<std::int64_t> server_recheck_delay() {
    return load(g_delay);
}
void set_server_check_interval(std::int64_t v) {
    g_interval = v;
}
void set_server_recheck_delay(std::int64_t v) {
    g_delay = v;
}

std::int64_t effective_check_interval() {
    auto server = server_check_interval();
    if (settings().env_check_interval_pinned || !server) return settings().check_interval;
    return *server;
}

std::int64_t effective_recheck_delay() {
    auto server = server_recheck_delay();
    return server ? *server : RECHECK_DELAY_SECONDS;
}

void reset_server_state_for_tests() {
    g_branch.store(nullptr);
    g_interval = kNone;
    g_delay = kNone;
}

}  // namespace tamvik::server
