// What the tray menu and the About window show, worked out without any GUI toolkit.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tamvik::server {
class TamvikAgent;
}

namespace tamvik::desktop {

struct MenuItem {
    std::function<std::string()> text;  // evaluated each time the menu is built
    bool enabled = true;
    std::function<bool()> visible;  // evaluated each time the menu is built
    std::function<void()> action;   // none for the title line
};

// The tray menu, in order: title, update item, "Open dashboard", "About", "Quit".
std::vector<MenuItem> _build_tray_menu(server::TamvikAgent& agent);

struct AboutLink {
    std::string text;
    std::string target;  // the address the link opens
};

// The About window's content, read once when a window is built.
struct AboutContent {
    std::string facts;                  // "Version …", "Built …" and, with a branch, "Branch: …"
    std::optional<std::string> notice;  // the newer-version line, with an update offer only
    std::vector<AboutLink> links;       // the download page, then support by e-mail
};
AboutContent about_content();

}  // namespace tamvik::desktop
