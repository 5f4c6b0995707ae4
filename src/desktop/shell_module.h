// How the shell finds this system's desktop module: on Linux the Qt module loaded from the
// application directory once a display answers, on Windows the native shell linked into the
// executable. Internal to the desktop shell.
#pragma once

#include <string>

#include "desktop/desktop_api.h"

namespace tamvik::desktop {

struct DesktopModule {
    const tamvik_desktop_api* api = nullptr;
    std::string platform;  // what the module's init is told
};

// The module and the platform to start it on; throws std::runtime_error saying why there is
// none (no display, no module, a module of another version).
DesktopModule find_desktop_module();
// Called once the module's init has returned, whatever it returned: what had to be held
// open until then (a display connection) can go.
void desktop_module_started();

}  // namespace tamvik::desktop
