// Process-wide values written on the agent loop and read from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tamvik::server {

// `_branch_name`: none until a device list names the branch.
std::optional<std::string> branch_name();
void set_branch_name(std::string name);

// `_server_check_interval` and `_server_recheck_delay`: none until the server sends one.
std::optional<std::int64_t> server_check_interval();
std::optional<std::int64_t> server_recheck_delay();
void set_server_check_interval(std::int64_t v);
void set_server_recheck_delay(std::int64_t v);

// Re-verify delay in force while the server has sent none.
inline constexpr std::int64_t RECHECK_DELAY_SECONDS = 10;

// `effective_check_interval()` and `effective_recheck_delay()`, callable from any thread.
std::int64_t effective_check_interval();
std::int64_t effective_recheck_delay();

// Forgets the server timing and branch name; only tests need this.
void reset_server_state_for_tests();

}  // namespace tamvik::server
