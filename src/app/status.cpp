#include "app/status.h"

#include <atomic>

#include "server/state.h"

namespace tamvik {
namespace {
std::atomic<const TrayIcon*> g_tray{nullptr};
}

void set_tray_icon(const TrayIcon* icon) {
    g_tray = icon;
}
const TrayIcon* tray_icon() {
    return g_tray;
}

std::string status_title(const std::string& text) {
    auto branch = server::branch_name();
    if (branch) return "Brindell Agent \u2014 " + *branch + ": " + text;
    return "Brindell Agent \u2014 " + text;
}

void set_status(const std::string& text) {
    const TrayIcon* icon = g_tray;
    if (!icon || !icon->set_title) return;
    try {
        icon->set_title(status_title(text));
    } catch (...) {
        // Called from the reconnect loop and its tasks: a status line that cannot be shown
        // must not end the agent.
    }
}

void notify(const std::string& title, const std::string& message) {
    const TrayIcon* icon = g_tray;
    if (!icon || !icon->show_message) return;
    try {
        icon->show_message(title, message);
    } catch (...) {
        // A tray that cannot show a balloon must not disturb the caller.
    }
}

}  // namespace tamvik
