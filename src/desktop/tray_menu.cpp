#include "desktop/tray_menu.h"

#include "app/constants.h"
#include "desktop/shell.h"
#include "desktop/update.h"
#include "platform/platform.h"
#include "server/state.h"

namespace tamvik::desktop {

namespace {
std::function<std::string()> fixed(const char* text) {
    return [text] { return std::string(text); };
}
bool always() {
    return true;
}
}  // namespace

std::vector<MenuItem> _build_tray_menu(server::TamvikAgent&) {
    std::vector<MenuItem> menu;
    menu.push_back({fixed("Brindell Agent"), false, always, nullptr});
    menu.push_back({_update_menu_text, true, update_item_visible, _start_update});
    menu.push_back({fixed("Open dashboard"), true, always, [] { platform::open_in_browser(DASHBOARD_URL); }});
    menu.push_back({fixed("About"), true, always, _request_about_dialog});
    menu.push_back({fixed("Quit"), true, always, _quit});
    return menu;
}

AboutContent about_content() {
    AboutContent c;
    c.facts = std::string("Version ") + AGENT_VERSION + "\nBuilt " + BUILD_DATE;
    if (auto branch = server::branch_name()) c.facts += "\nBranch: " + *branch;
    if (auto offer = update_offer())
        c.notice = "A newer version (v" + offer->latestVersion + ") is available.";
    c.links.push_back({DOWNLOAD_PAGE_URL, DOWNLOAD_PAGE_URL});
    c.links.push_back({CONTACT_EMAIL, std::string("mailto:") + CONTACT_EMAIL});
    return c;
}

}  // namespace tamvik::desktop
