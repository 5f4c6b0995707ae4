// The desktop shell as the agent sees it: loading the desktop module, the setup window, and
// tray mode. The module holds all of the GUI toolkit; without it (or without a display)
// the agent runs in console mode.
#pragma once

#include <optional>
#include <string>

namespace tamvik::server {
class TamvikAgent;
}

namespace tamvik::desktop {

// The module's file, in the application directory.
inline constexpr const char* DESKTOP_MODULE_FILE = "tamvik-desktop.so";
inline constexpr const char* TRAY_ICON_ID = "tamvik-net-agent";
inline constexpr const char* TRAY_INITIAL_TITLE = "Brindell Agent \u2014 Starting\u2026";

// Whether a display can be reached, checked before anything of the GUI toolkit is loaded
// (the toolkit ends the process when it cannot reach one). The toolkit platform to use
// ("xcb" or "wayland"), or a std::runtime_error with the reason.
std::string reachable_display_platform();

// The setup window: the entered token, or none when the window was closed without one.
// Throws std::runtime_error when no window can be shown at all.
std::optional<std::string> _prompt_for_token_gui();
// A message about start-up in a window of its own (after the setup window could not finish),
// waiting until the user closes it. Does nothing when the desktop module is not loaded.
void _show_setup_notice(const std::string& message);

// Tray mode, step 1: loads the module, decodes the icon, builds the menu and creates the
// tray icon (then `tray_icon`). Returns the failure's text when no tray icon can be created.
std::optional<std::string> create_tray_icon(server::TamvikAgent& agent);
// Tray mode, steps 3 to 5: the hidden UI root, the icon shown, the UI loop until Quit.
int run_ui_loop();

// The About item's action: hands the About window to the UI thread; nothing without a UI root.
void _request_about_dialog();
// The Quit item's action: takes the icon out of the tray and ends the UI loop. Any thread.
void _quit();

}  // namespace tamvik::desktop
