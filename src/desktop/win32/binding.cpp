// The Windows desktop module is the native shell linked into the executable: nothing to load,
// and the system itself says in init whether this session has a desktop to show it on.
#include "desktop/shell.h"
#include "desktop/shell_module.h"
#include "desktop/win32/win32_shell.h"

namespace tamvik::desktop {

std::string reachable_display_platform() {
    return "win32";
}

DesktopModule find_desktop_module() {
    return {win32::desktop_api(), reachable_display_platform()};
}

void desktop_module_started() {}

}  // namespace tamvik::desktop
