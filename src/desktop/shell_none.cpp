// The desktop shell of a build without the desktop module (the Windows build, until its tray
// and windows exist): the token comes from the console prompt and the agent runs in console
// mode, with the reason in its banner.
#include <stdexcept>

#include "desktop/shell.h"

namespace tamvik::desktop {

namespace {
constexpr const char* NO_MODULE = "this build has no desktop module";
}

std::string reachable_display_platform() {
    throw std::runtime_error(NO_MODULE);
}

std::optional<std::string> _prompt_for_token_gui() {
    throw std::runtime_error(NO_MODULE);
}

void _show_setup_notice(const std::string&) {
    // No module, so no window: the console has the message already.
}

std::optional<std::string> create_tray_icon(server::TamvikAgent&) {
    return std::string(NO_MODULE);
}

int run_ui_loop() {
    throw std::logic_error("run_ui_loop without a tray icon");
}

void _request_about_dialog() {}

void _quit() {}

}  // namespace tamvik::desktop
