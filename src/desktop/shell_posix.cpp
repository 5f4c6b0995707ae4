// The Linux desktop module: the Qt module in the application directory, loaded only once a
// display answers, since the toolkit ends the process when it cannot reach one.
#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "app/paths.h"
#include "desktop/shell.h"
#include "desktop/shell_module.h"
#include "platform/platform.h"

namespace tamvik::desktop {
namespace {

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

DesktopModule find_desktop_module() {
    DesktopModule module;
    module.platform = reachable_display_platform();
    std::string path = join_path(paths().app_dir, DESKTOP_MODULE_FILE);
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) throw std::runtime_error(std::string("desktop module not loaded: ") + ::dlerror());
    auto entry = reinterpret_cast<tamvik_desktop_entry_fn>(::dlsym(handle, TAMVIK_DESKTOP_ENTRY));
    module.api = entry ? entry() : nullptr;
    if (!module.api || module.api->version != TAMVIK_DESKTOP_API_VERSION)
        throw std::runtime_error("desktop module " + path + " does not match this agent");
    return module;
}

void desktop_module_started() {
    g_x_probe.close();
}

}  // namespace tamvik::desktop
