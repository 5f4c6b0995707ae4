#include "desktop/shell.h"

#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "app/log.h"
#include "app/paths.h"
#include "app/status.h"
#include "desktop/desktop_api.h"
#include "desktop/icon_data.h"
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

// libxcb is loaded at run time, so that the agent starts where it is not installed.
struct xcb_connection_t;
using xcb_connect_fn = xcb_connection_t* (*)(const char*, int*);
using xcb_has_error_fn = int (*)(xcb_connection_t*);
using xcb_disconnect_fn = void (*)(xcb_connection_t*);

// The probe connection stays open until the toolkit has made its own: an X server whose
// last client leaves resets itself, and a toolkit connecting during that reset ends the
// process.
struct XProbe {
    xcb_disconnect_fn disconnect = nullptr;
    xcb_connection_t* connection = nullptr;
    ~XProbe() { close(); }
    void close() {
        if (connection) disconnect(connection);
        connection = nullptr;
    }
};
XProbe g_x_probe;

void check_x_display(const std::string& display) {
    // Kept loaded: the toolkit's X platform uses the same library next.
    void* lib = ::dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!lib)
        throw std::runtime_error(std::string("the X client library is not installed (") + ::dlerror() + ")");
    auto connect = reinterpret_cast<xcb_connect_fn>(::dlsym(lib, "xcb_connect"));
    auto has_error = reinterpret_cast<xcb_has_error_fn>(::dlsym(lib, "xcb_connection_has_error"));
    auto disconnect = reinterpret_cast<xcb_disconnect_fn>(::dlsym(lib, "xcb_disconnect"));
    if (!connect || !has_error || !disconnect) throw std::runtime_error("the X client library is unusable");
    xcb_connection_t* c = connect(display.c_str(), nullptr);
    bool failed = c == nullptr || has_error(c) != 0;
    if (failed) {
        if (c) disconnect(c);
        throw std::runtime_error("cannot open display " + display);
    }
    g_x_probe.close();
    g_x_probe.disconnect = disconnect;
    g_x_probe.connection = c;
}

void check_wayland_display(const std::string& name) {
    std::string path = name;
    if (path.empty() || path[0] != '/') {
        auto runtime = platform::get_env("XDG_RUNTIME_DIR");
        if (!runtime || runtime->empty())
            throw std::runtime_error("cannot reach the Wayland display " + name +
                                     " (XDG_RUNTIME_DIR is not set)");
        path = *runtime + "/" + name;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path)
        throw std::runtime_error("cannot reach the Wayland display " + name);
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (fd >= 0) ::close(fd);
    if (!ok) throw std::runtime_error("cannot reach the Wayland display " + name);
}

const tamvik_desktop_api& load_module() {
    if (g_api) return *g_api;
    if (!g_load_error.empty()) throw std::runtime_error(g_load_error);
    try {
        std::string platform = reachable_display_platform();
        std::string path = join_path(paths().app_dir, DESKTOP_MODULE_FILE);
        void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) throw std::runtime_error(std::string("desktop module not loaded: ") + ::dlerror());
        auto entry = reinterpret_cast<tamvik_desktop_entry_fn>(::dlsym(handle, TAMVIK_DESKTOP_ENTRY));
        const tamvik_desktop_api* api = entry ? entry() : nullptr;
        if (!api || api->version != TAMVIK_DESKTOP_API_VERSION)
            throw std::runtime_error("desktop module " + path + " does not match this agent");
        char err[512] = {};
        int rc = api->init(&g_host, platform.c_str(), err, sizeof err);
        g_x_probe.close();
        if (rc != 0) throw std::runtime_error(err);
        g_api = api;
    } catch (const std::exception& e) {
        g_x_probe.close();
        g_load_error = e.what();
        throw;
    }
    return *g_api;
}

}  // namespace

std::string reachable_display_platform() {
    auto display = platform::get_env("DISPLAY");
    auto wayland = platform::get_env("WAYLAND_DISPLAY");
    bool has_wayland = wayland && !wayland->empty();
    if (display && !display->empty()) {
        try {
            check_x_display(*display);
            return "xcb";
        } catch (const std::exception&) {
            if (!has_wayland) throw;
        }
    }
    if (has_wayland) {
        check_wayland_display(*wayland);
        return "wayland";
    }
    throw std::runtime_error("no display (DISPLAY and WAYLAND_DISPLAY are not set)");
}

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
    return g_api->run_ui_loop();
}

void _request_about_dialog() {
    if (g_tray_mode) g_api->show_about();
}

void _quit() {
    if (g_tray_mode) g_api->quit();
}

}  // namespace tamvik::desktop
