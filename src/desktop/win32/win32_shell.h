// The native Windows desktop shell: the tray icon on a thread of its own, the hidden UI root
// on the main thread, and the setup and About windows, all on the system's own user32,
// shell32 and gdi32. It is linked into the executable and offers the same plain-C interface
// as the Qt module of Linux (desktop_api.h).
//
// Other programs find a running agent by the window class of its hidden UI root,
// "TamvikAgentUiRoot" (UI_ROOT_CLASS; one such window per agent, never shown). It answers
// WM_CLOSE, and WM_ENDSESSION for a session that ends, by quitting exactly as the tray menu's
// Quit does: the icon leaves the tray, the UI loop ends and the agent closes its connection.
// WM_QUERYENDSESSION is always granted. The installer closes a running agent this way.
#pragma once

#include <windows.h>

#include <cstddef>
#include <string>

#include "desktop/desktop_api.h"
#include "desktop/put_error.h"

namespace tamvik::desktop::win32 {

inline constexpr wchar_t UI_ROOT_CLASS[] = L"TamvikAgentUiRoot";
inline constexpr wchar_t TRAY_CLASS[] = L"TamvikAgentTray";
inline constexpr wchar_t SETUP_CLASS[] = L"TamvikAgentSetup";
inline constexpr wchar_t ABOUT_CLASS[] = L"TamvikAgentAbout";

inline constexpr COLORREF BACKGROUND = RGB(0x0D, 0x12, 0x14);
inline constexpr COLORREF ACCENT = RGB(0x2F, 0xE6, 0xA0);
inline constexpr COLORREF ACCENT_PRESSED = RGB(0x27, 0xC4, 0x8A);
inline constexpr COLORREF BODY_TEXT = RGB(0xE7, 0xED, 0xEE);
inline constexpr COLORREF NOTICE = RGB(0xF5, 0xA6, 0x23);
inline constexpr COLORREF BUTTON_TEXT = RGB(0x08, 0x13, 0x0F);

// The interface the executable's shell loader takes.
const tamvik_desktop_api* desktop_api();

// Set by init, before any window exists.
extern const tamvik_desktop_host* g_host;

// Registers the setup and About window classes; false when the system refuses.
bool register_window_classes(HINSTANCE instance);
// Icons for the About windows' title bars and task switcher, once the tray icon exists.
void set_window_icons(HICON big, HICON small);

int run_setup_window(char** token, char* err, std::size_t err_size);
void show_notice(const char* title, const char* message);
// On the UI thread: one more About window, owned by the hidden root.
void show_about_window(HWND root);

// The keys of the agent's windows, for every UI loop to call before dispatching a message:
// Return anywhere in a window, Tab and Space between its controls. True when it took the message.
bool take_window_keys(MSG& message);

}  // namespace tamvik::desktop::win32
