#include "app/token.h"

#include <cstdio>
#include <iostream>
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
}  // namespace

void set_setup_window(SetupWindowFn fn) {
    setup_window() = std::move(fn);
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
        std::string line;
        // A service has no console: say where a token can come from instead.
        if (!std::getline(std::cin, line))
            throw std::runtime_error(
                "EOF when reading a line: no agent token; set TAMVIK_AGENT_TOKEN in the "
                "environment or in " +
                paths().config_path);
        std::string token = strip(line);
        if (!token.empty()) return token;
    }
}

void append_token_line(const std::string& config_path, const std::string& token) {
    const char* eol = platform::line_end();
    platform::append_to_file(config_path, std::string(eol) + "TAMVIK_AGENT_TOKEN=" + token + eol);
}

std::string _get_agent_token() {
    if (auto env = platform::get_env("TAMVIK_AGENT_TOKEN")) {
        std::string token = strip(*env);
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
    if (!token) token = _prompt_for_token_console();
    const std::string& path = paths().config_path;
    append_token_line(path, *token);
    safe_print("Saved to " + path + " \u2014 you won't be asked again on this machine.");
    return *token;
}

}  // namespace tamvik
