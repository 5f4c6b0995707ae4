// Obtaining the agent token on first run, and saving it.
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace tamvik {

// The setup window, when the desktop module provides one. It returns the token, or an
// empty optional when the user closed the window; it throws when it cannot be shown at all.
using SetupWindowFn = std::function<std::optional<std::string>()>;
void set_setup_window(SetupWindowFn fn);
// Shows a message where the setup window was, waiting until the user has read it.
using SetupNoticeFn = std::function<void(const std::string&)>;
void set_setup_notice(SetupNoticeFn fn);

// Ends the process through main's normal return path with this exit status.
struct ExitRequest {
    int status;
};

std::string _prompt_for_token_console();
// Appends "\nTAMVIK_AGENT_TOKEN={token}\n" to the file, creating it owner-only.
void append_token_line(const std::string& config_path, const std::string& token);
// Environment, else the setup window, else the console; saves a newly entered token.
// Throws ExitRequest{1} when setup is cancelled, and when a token from the setup window
// cannot be saved (after saying so on the console and in the setup notice).
std::string _get_agent_token();
// The same with the value TAMVIK_AGENT_TOKEN had in the environment, taken before start-up
// removed it from there.
std::string _get_agent_token(const std::optional<std::string>& from_environment);

}  // namespace tamvik
