#include "desktop/shell.h"

#include <atomic>
#include <stdexcept>
#include <vector>

#include "app/log.h"
#include "app/status.h"
#include "desktop/desktop_api.h"
#include "desktop/icon_data.h"
#include "desktop/shell_module.h"
#include "desktop/tray_menu.h"
#include "platform/platform.h"

namespace tamvik::desktop {
namespace {

const tamvik_desktop_api* g_api = nullptr;
std::string g_load_error;
// Written once on the main thread before any other thread starts.
std::vector<MenuItem> g_menu;
std::atomic<bool> g_tray_mode{false};

// The module calls these on the UI thread; nothing may escape into it.
int host_menu_item_count() {
    return static_cast<int>(g_menu.size());
}

void host_menu_item(int index, void* sink, tamvik_menu_put put) {
    try {
        const MenuItem& item = g_menu.at(static_cast<std::size_t>(index));
        std::string text = item.text ? item.text() : std::string();
        bool visible = item.visible ? item.visible() : true;
        put(sink, text.c_str(), item.enabled ? 1 : 0, visible ? 1 : 0);
    } catch (const std::exception& e) {
        log_warning("tray menu: %s", e.what());
    }
}

void host_menu_activate(int index) {
    try {
        const MenuItem& item = g_menu.at(static_cast<std::size_t>(index));
        if (item.action) item.action();
    } catch (const std::exception& e) {
        log_warning("tray menu action failed: %s", e.what());
    } catch (...) {
        log_warning("tray menu action failed: %s", "unknown failure");
    }
}

void host_about_content(void* sink, tamvik_about_put put) {
    try {
        AboutContent c = about_content();
        put(sink, "facts", c.facts.c_str(), nullptr);
        if (c.notice) put(sink, "notice", c.notice->c_str(), nullptr);
        for (const AboutLink& link : c.links)
            put(sink, "link", link.text.c_str(), link.target.c_str());
    } catch (const std::exception& e) {
        log_warning("About window: %s", e.what());
    }
}

void host_open_url(const char* url) {
    if (url) platform::open_in_browser(url);
}

const tamvik_desktop_host g_host = {TAMVIK_DESKTOP_API_VERSION, host_menu_item_count, host_menu_item,
                                    host_menu_activate,         host_about_content,   host_open_url};

void tray_set_title(const std::string& title) {
    g_api->set_title(title.c_str());
}
void tray_show_message(const std::string& title, const std::string& message) {
    g_api->show_message(title.c_str(), message.c_str());
}
void tray_refresh_menu() {
    g_api->refresh_menu();
}
void tray_quit() {
    g_api->quit();
}
const TrayIcon g_tray_icon{tray_set_title, tray_show_message, tray_refresh_menu, tray_quit};

const tamvik_desktop_api& load_module() {
    if (g_api) return *g_api;
    if (!g_load_error.empty()) throw std::runtime_error(g_load_error);
    try {
        DesktopModule module = find_desktop_module();
        char err[512] = {};
        int rc = module.api->init(&g_host, module.platform.c_str(), err, sizeof err);
        desktop_module_started();
        if (rc != 0) throw std::runtime_error(err);
        g_api = module.api;
    } catch (const std::exception& e) {
        desktop_module_started();
        g_load_error = e.what();
        throw;
    }
    return *g_api;
}

}  // namespace

std::optional<std::string> _prompt_for_token_gui() {
    const tamvik_desktop_api& api = load_module();
    char* token = nullptr;
    char err[512] = {};
    int r = api.run_setup_window(&token, err, sizeof err);
    if (r < 0) throw std::runtime_error(err[0] ? err : "the setup window could not be shown");
    if (r == 0 || !token) return std::nullopt;
    std::string result(token);
    api.free_text(token);
    return result;
}

void _show_setup_notice(const std::string& message) {
    if (g_api) g_api->show_notice("Brindell Agent \u2014 Setup", message.c_str());
}

std::optional<std::string> create_tray_icon(server::TamvikAgent& agent) {
    try {
        const tamvik_desktop_api& api = load_module();
        std::string png = icon_png_bytes();
        g_menu = _build_tray_menu(agent);
        char err[512] = {};
        if (api.create_tray(reinterpret_cast<const unsigned char*>(png.data()), png.size(), TRAY_ICON_ID,
                            TRAY_INITIAL_TITLE, err, sizeof err) != 0)
            throw std::runtime_error(err);
        g_tray_mode = true;
        set_tray_icon(&g_tray_icon);
        return std::nullopt;
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
}

int run_ui_loop() {
    if (!g_api || !g_tray_mode) throw std::logic_error("run_ui_loop without a tray icon");
    int status = g_api->run_ui_loop();
    if (status < 0) throw std::runtime_error("the UI root or the tray icon could not be started");
    return status;
}

void _request_about_dialog() {
    if (g_tray_mode) g_api->show_about();
}

void _quit() {
    if (g_tray_mode) g_api->quit();
}

}  // namespace tamvik::desktop
