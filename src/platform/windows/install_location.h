// Where the Windows installer records the folder it installed the agent into, and how the
// agent compares that folder with its own. Internal to the Windows implementation.
#pragma once

#include <string>

namespace tamvik::platform {

// The uninstall key of packaging/windows/installer.nsi, in HKEY_LOCAL_MACHINE's 64-bit view
// (only administrators can write there), and its value naming the installed folder.
inline constexpr const wchar_t* INSTALL_KEY =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\BrindellAgent";
inline constexpr const wchar_t* INSTALL_LOCATION_VALUE = L"InstallLocation";

// Whether two paths name the same existing folder, whatever their case, short (8.3) names,
// relative parts or trailing separators. False when either does not exist.
bool same_folder(const std::string& a, const std::string& b);

}  // namespace tamvik::platform
