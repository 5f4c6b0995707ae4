// The status line and balloon notifications. Both do nothing until a tray icon exists, and
// both may be called from any thread.
#pragma once

#include <string>

namespace tamvik {

// What the desktop shell provides once its tray icon exists. The functions must be safe to
// call from any thread and must not wait for the user.
struct TrayIcon {
    void (*set_title)(const std::string& title) = nullptr;
    void (*show_message)(const std::string& title, const std::string& message) = nullptr;
    // Re-evaluates every dynamic text and visibility of the tray menu.
    void (*refresh_menu)() = nullptr;
    // Takes the icon out of the tray and ends the UI loop, so that the process ends.
    void (*quit)() = nullptr;
};

// Installs the tray icon (nullptr: none, every call below then does nothing).
void set_tray_icon(const TrayIcon* icon);
const TrayIcon* tray_icon();

// The hover title for a status text: "Brindell Agent — {branch}: {text}" once a branch name
// is known, otherwise "Brindell Agent — {text}". The branch name is read at the call.
std::string status_title(const std::string& text);

// Neither throws: a failure of the tray facility is ignored.
void set_status(const std::string& text);
void notify(const std::string& title, const std::string& message);

}  // namespace tamvik
