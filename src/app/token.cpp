#include "app/token.h"

#include <cstdio>
#include <system_error>

#include "app/console.h"
#include "app/paths.h"
#include "app/text.h"
#include "platform/platform.h"

namespace tamvik {
namespace {
SetupWindowFn& setup_window() {
    static SetupWindowFn fn;
    return fn;
}
SetupNoticeFn& setup_notice() {
    static SetupNoticeFn fn;
    return fn;
}
}  // namespace

void set_setup_window(SetupWindowFn fn) {
    setup_window() = std::move(fn);
}
void set_setup_notice(SetupNoticeFn fn) {
    setup_notice() = std::move(fn);
}

std::string _prompt_for_token_console() {
    const std::string rule(60, '=');
    safe_print(rule);
    safe_print(" Brindell Agent \u2014 first-time setup");
    safe_print(rule);
    safe_print("\nFind your agent token on the Brindell dashboard, under");
    safe_print("'Connect your monitoring agent'.\n");
    for (;;) {
        platform::write_stdout("Paste your agent token: ");
        // A service has no console: say where a token can come from instead.
        std::optional<std::string> line = platform::read_stdin_line();
        if (!line)
            throw std::runtime_error(
                "EOF when reading a line: no agent token; set TAMVIK_AGENT_TOKEN in the "
                "environment or in " +
                paths().config_path);
        std::string token = strip(*line);
        if (!token.empty()) return token;
    }
}

void append_token_line(const std::string& config_path, const std::string& token) {
    const char* eol = platform::line_end();
    platform::append_to_file(config_path, std::string(eol) + "TAMVIK_AGENT_TOKEN=" + token + eol);
}

std::string _get_agent_token() {
    return _get_agent_token(platform::get_env("TAMVIK_AGENT_TOKEN"));
}

std::string _get_agent_token(const std::optional<std::string>& from_environment) {
    if (from_environment) {
        std::string token = strip(*from_environment);
        if (!token.empty()) return token;
    }
    std::optional<std::string> token;
    bool asked = false;
    if (setup_window()) {
        try {
            token = setup_window()();
            asked = true;
        } catch (...) {
            // No window could be shown: the console prompt below takes over.
        }
        if (asked && !token) {
            safe_print("Setup cancelled \u2014 no token entered. Exiting.");
            throw ExitRequest{1};
        }
    }
    const bool from_window = token.has_value();
    if (!token) token = _prompt_for_token_console();
    const std::string& path = paths().config_path;
    try {
        append_token_line(path, *token);
    } catch (const std::system_error& e) {
        // A user who typed the token into a window has no console to read a failure on, and
        // a folder the agent cannot write to (an installed service's) is no crash either.
        if (!from_window) throw;
        std::string message = std::string(e.what()) +
                              ".\n\nThe token was not saved. Start the agent from a folder of your own, "
                              "or set TAMVIK_AGENT_TOKEN in its environment.";
        safe_print(message);
        if (setup_notice()) setup_notice()(message);
        throw ExitRequest{1};
    }
    safe_print("Saved to " + path + " \u2014 you won't be asked again on this machine.");
    return *token;
}

}  // namespace tamvik
