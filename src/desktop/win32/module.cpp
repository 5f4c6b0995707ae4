// The shell's interface, the tray icon with its thread, and the hidden UI root with its loop.
#include <windows.h>

#include <shellapi.h>
#include <windowsx.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "desktop/win32/image.h"
#include "desktop/win32/text.h"
#include "desktop/win32/win32_shell.h"
#include "platform/windows/wide.h"

namespace tamvik::desktop::win32 {

const tamvik_desktop_host* g_host = nullptr;

namespace {

using platform::widen;

// Messages of the tray window (tray thread) and of the UI root (main thread).
constexpr UINT WM_TRAY_CALLBACK = WM_APP + 1;  // from the shell: clicks on the icon
constexpr UINT WM_TRAY_WAKE = WM_APP + 2;      // a title or balloon is waiting
constexpr UINT WM_TRAY_STOP = WM_APP + 3;
constexpr UINT WM_ROOT_ABOUT = WM_APP + 10;
constexpr UINT WM_ROOT_QUIT = WM_APP + 11;

constexpr UINT TRAY_ICON_UID = 1;
constexpr UINT_PTR ADD_RETRY_TIMER = 1;
// The taskbar can be slow to answer while a session starts: the icon is added again every
// second for a minute, and again whenever the taskbar is (re)created.
constexpr UINT ADD_RETRY_MS = 1000;
constexpr int ADD_RETRIES = 60;
// Balloons wait for the icon while it is not in the tray yet; only the latest few matter.
constexpr std::size_t MAX_WAITING_BALLOONS = 8;
constexpr DWORD TRAY_THREAD_END_WAIT_MS = 5000;

struct Balloon {
    std::wstring title;
    std::wstring message;
};

// The tray as every thread sees it. The tray thread alone talks to the shell about the icon;
// the others leave their wishes here and wake it.
struct Tray {
    std::mutex mutex;
    std::wstring id;
    std::wstring title;
    bool title_changed = false;
    std::deque<Balloon> balloons;
    HWND window = nullptr;  // the tray thread's window, while it exists
    DWORD thread_id = 0;
    bool stopping = false;  // once set, the icon is never added or changed again
    HICON icon = nullptr;
};
Tray g_tray;
bool g_tray_created = false;  // main thread only

// The hidden root as every thread sees it.
struct Root {
    std::mutex mutex;
    HWND window = nullptr;
    bool quit_requested = false;
};
Root g_root;

HINSTANCE instance() {
    return ::GetModuleHandleW(nullptr);
}

void wake_tray() {
    // Under the lock: the window cannot go away between the test and the post.
    if (g_tray.window) ::PostMessageW(g_tray.window, WM_TRAY_WAKE, 0, 0);
}

// ---- tray thread ---------------------------------------------------------------------------

struct TrayThread {
    HWND window = nullptr;
    UINT taskbar_created = 0;
    bool added = false;
    bool version4 = false;
    int retries_left = ADD_RETRIES;
    bool in_menu = false;
    bool stop_after_menu = false;
};
TrayThread g_thread;  // the tray thread's own

NOTIFYICONDATAW icon_data() {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = g_thread.window;
    nid.uID = TRAY_ICON_UID;
    return nid;
}

void put_field(wchar_t* field, std::size_t capacity, const std::wstring& text) {
    std::wstring fitted = fit_field(text, capacity);
    std::memcpy(field, fitted.c_str(), (fitted.size() + 1) * sizeof(wchar_t));
}

void put_tip(NOTIFYICONDATAW& nid, const std::wstring& title) {
    std::wstring tip = tooltip_text(title, std::size(nid.szTip));
    std::memcpy(nid.szTip, tip.c_str(), (tip.size() + 1) * sizeof(wchar_t));
}

void add_icon() {
    std::wstring title;
    {
        std::lock_guard lock(g_tray.mutex);
        if (g_tray.stopping) return;
        title = g_tray.title;
        g_tray.title_changed = false;
    }
    NOTIFYICONDATAW nid = icon_data();
    // NIF_SHOWTIP: with the version 4 behaviour the shell shows the hover title only when asked.
    nid.uFlags = NIF_ICON | NIF_TIP | NIF_MESSAGE | NIF_SHOWTIP;
    nid.uCallbackMessage = WM_TRAY_CALLBACK;
    nid.hIcon = g_tray.icon;
    put_tip(nid, title);
    // A busy taskbar can time out on an add it then carries out: an icon it already holds
    // takes the change instead.
    g_thread.added =
        ::Shell_NotifyIconW(NIM_ADD, &nid) != FALSE || ::Shell_NotifyIconW(NIM_MODIFY, &nid) != FALSE;
    if (!g_thread.added) {
        if (g_thread.retries_left-- > 0) ::SetTimer(g_thread.window, ADD_RETRY_TIMER, ADD_RETRY_MS, nullptr);
        return;
    }
    nid.uVersion = NOTIFYICON_VERSION_4;
    g_thread.version4 = ::Shell_NotifyIconW(NIM_SETVERSION, &nid) != FALSE;
}

// Applies what the other threads left: the latest title, then the balloons in order.
void apply_waiting() {
    std::wstring title;
    bool title_changed;
    std::deque<Balloon> balloons;
    {
        std::lock_guard lock(g_tray.mutex);
        if (g_tray.stopping || !g_thread.added) return;
        title = g_tray.title;
        title_changed = std::exchange(g_tray.title_changed, false);
        balloons.swap(g_tray.balloons);
    }
    if (title_changed) {
        NOTIFYICONDATAW nid = icon_data();
        nid.uFlags = NIF_TIP | NIF_SHOWTIP;
        put_tip(nid, title);
        ::Shell_NotifyIconW(NIM_MODIFY, &nid);
    }
    for (const Balloon& b : balloons) {
        NOTIFYICONDATAW nid = icon_data();
        nid.uFlags = NIF_INFO;
        put_field(nid.szInfoTitle, std::size(nid.szInfoTitle), b.title);
        put_field(nid.szInfo, std::size(nid.szInfo), b.message);
        nid.dwInfoFlags = NIIF_INFO;
        nid.uTimeout = 10000;
        // A balloon that cannot be shown is dropped; the status line is not affected.
        ::Shell_NotifyIconW(NIM_MODIFY, &nid);
    }
}

struct MenuState {
    std::wstring text;
    bool enabled = false;
    bool visible = false;
    bool set = false;
};

void put_menu_state(void* sink, const char* text, int enabled, int visible) {
    auto* s = static_cast<MenuState*>(sink);
    s->text = widen(text ? text : "");
    s->enabled = enabled != 0;
    s->visible = visible != 0;
    s->set = true;
}

// Built from the agent's items each time it opens, so every text and visibility is current.
HMENU build_menu() {
    HMENU menu = ::CreatePopupMenu();
    if (!menu) return nullptr;
    const int count = g_host->menu_item_count();
    for (int i = 0; i < count; ++i) {
        MenuState state;
        g_host->menu_item(i, &state, put_menu_state);
        if (!state.set || !state.visible) continue;
        UINT flags = MF_STRING | (state.enabled ? MF_ENABLED : MF_GRAYED);
        ::AppendMenuW(menu, flags, static_cast<UINT_PTR>(i) + 1, menu_label(state.text).c_str());
    }
    return menu;
}

void stop_icon() {
    if (!g_thread.window) return;
    {
        std::lock_guard lock(g_tray.mutex);
        g_tray.stopping = true;
    }
    if (g_thread.added) {
        NOTIFYICONDATAW nid = icon_data();
        ::Shell_NotifyIconW(NIM_DELETE, &nid);
        g_thread.added = false;
    }
    ::DestroyWindow(std::exchange(g_thread.window, nullptr));
}

void open_menu(int x, int y) {
    HMENU menu = build_menu();
    if (!menu) return;
    // Without the foreground the menu would not close when the user clicks elsewhere.
    ::SetForegroundWindow(g_thread.window);
    UINT align = ::GetSystemMetrics(SM_MENUDROPALIGNMENT) ? TPM_RIGHTALIGN : TPM_LEFTALIGN;
    g_thread.in_menu = true;
    int chosen =
        ::TrackPopupMenuEx(menu, TPM_RETURNCMD | TPM_RIGHTBUTTON | TPM_NONOTIFY | TPM_BOTTOMALIGN | align, x,
                           y, g_thread.window, nullptr);
    g_thread.in_menu = false;
    ::PostMessageW(g_thread.window, WM_NULL, 0, 0);
    ::DestroyMenu(menu);
    if (g_thread.stop_after_menu) {
        stop_icon();
        return;
    }
    // The item's action runs here, on the tray thread.
    if (chosen > 0) g_host->menu_activate(chosen - 1);
}

LRESULT CALLBACK tray_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_TRAY_CALLBACK) {
        UINT event = g_thread.version4 ? LOWORD(lp) : static_cast<UINT>(lp);
        // Only the menu gesture does anything; a plain click (NIN_SELECT) is no command.
        if (g_thread.version4 && event == WM_CONTEXTMENU) {
            open_menu(GET_X_LPARAM(wp), GET_Y_LPARAM(wp));
        } else if (!g_thread.version4 && event == WM_RBUTTONUP) {
            POINT at{};
            ::GetCursorPos(&at);
            open_menu(at.x, at.y);
        }
        return 0;
    }
    if (g_thread.taskbar_created && msg == g_thread.taskbar_created) {
        // A new taskbar (the shell restarted) knows no icons: add ours again.
        g_thread.added = false;
        g_thread.retries_left = ADD_RETRIES;
        add_icon();
        apply_waiting();
        return 0;
    }
    switch (msg) {
        case WM_TRAY_WAKE:
            apply_waiting();
            return 0;
        case WM_TIMER:
            if (wp == ADD_RETRY_TIMER) {
                ::KillTimer(hwnd, ADD_RETRY_TIMER);
                add_icon();
                apply_waiting();
            }
            return 0;
        case WM_TRAY_STOP:
            if (g_thread.in_menu) {
                g_thread.stop_after_menu = true;
                ::EndMenu();
            } else {
                stop_icon();
            }
            return 0;
        case WM_CLOSE:
            return 0;  // only Quit ends the tray
        case WM_DESTROY: {
            std::lock_guard lock(g_tray.mutex);
            g_tray.window = nullptr;
            ::PostQuitMessage(0);
            return 0;
        }
        default:
            return ::DefWindowProcW(hwnd, msg, wp, lp);
    }
}

DWORD WINAPI tray_thread(void*) {
    std::wstring id;
    {
        std::lock_guard lock(g_tray.mutex);
        id = g_tray.id;
    }
    // The identifier names the icon's window, so other programs can tell it apart.
    HWND window = ::CreateWindowExW(WS_EX_TOOLWINDOW, TRAY_CLASS, id.c_str(), WS_POPUP, 0, 0, 0, 0, nullptr,
                                    nullptr, instance(), nullptr);
    if (!window) return 1;
    g_thread.window = window;
    g_thread.taskbar_created = ::RegisterWindowMessageW(L"TaskbarCreated");
    // An elevated agent (started again by an elevated installer) would otherwise never hear
    // of a restarted taskbar, whose process runs with fewer rights.
    if (g_thread.taskbar_created)
        ::ChangeWindowMessageFilterEx(window, g_thread.taskbar_created, MSGFLT_ALLOW, nullptr);
    bool stopping;
    {
        std::lock_guard lock(g_tray.mutex);
        stopping = g_tray.stopping;
        if (!stopping) g_tray.window = window;
    }
    if (stopping) {
        stop_icon();
        return 0;
    }
    add_icon();
    apply_waiting();
    MSG m;
    while (::GetMessageW(&m, nullptr, 0, 0) > 0) {
        ::TranslateMessage(&m);
        ::DispatchMessageW(&m);
    }
    return 0;
}

// ---- hidden UI root (main thread) ------------------------------------------------------------

void quit();

LRESULT CALLBACK root_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
        case WM_ROOT_ABOUT:
            show_about_window(hwnd);
            return 0;
        case WM_ROOT_QUIT:
            // Its owned windows (every About window) go with it.
            ::DestroyWindow(hwnd);
            return 0;
        case WM_CLOSE:
            quit();
            return 0;
        case WM_QUERYENDSESSION:
            return TRUE;
        case WM_ENDSESSION:
            if (wp) quit();
            return 0;
        case WM_DESTROY: {
            std::lock_guard lock(g_root.mutex);
            g_root.window = nullptr;
            g_root.quit_requested = true;
            return 0;
        }
        default:
            return ::DefWindowProcW(hwnd, msg, wp, lp);
    }
}

bool register_class(const wchar_t* name, WNDPROC proc) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = proc;
    wc.hInstance = instance();
    wc.lpszClassName = name;
    return ::RegisterClassExW(&wc) != 0 || ::GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

HICON make_icon(const Image& image) {
    BITMAPV5HEADER bi{};
    bi.bV5Size = sizeof bi;
    bi.bV5Width = image.width;
    bi.bV5Height = -image.height;  // rows top to bottom
    bi.bV5Planes = 1;
    bi.bV5BitCount = 32;
    bi.bV5Compression = BI_BITFIELDS;
    bi.bV5RedMask = 0x00FF0000;
    bi.bV5GreenMask = 0x0000FF00;
    bi.bV5BlueMask = 0x000000FF;
    bi.bV5AlphaMask = 0xFF000000;
    void* bits = nullptr;
    HDC dc = ::GetDC(nullptr);
    HBITMAP colour =
        ::CreateDIBSection(dc, reinterpret_cast<BITMAPINFO*>(&bi), DIB_RGB_COLORS, &bits, nullptr, 0);
    ::ReleaseDC(nullptr, dc);
    if (!colour) throw std::runtime_error("the tray icon's bitmap could not be created");
    auto* px = static_cast<std::uint32_t*>(bits);
    // The mask's rows are padded to 16 bits; a set bit is a transparent pixel where the
    // system draws without alpha.
    const int mask_stride = (image.width + 15) / 16 * 2;
    std::string mask_bits(static_cast<std::size_t>(mask_stride) * image.height, '\0');
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x) {
            const std::uint8_t* p = image.rgba.data() + (static_cast<std::size_t>(y) * image.width + x) * 4;
            px[y * image.width + x] =
                std::uint32_t{p[3]} << 24 | std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2];
            if (p[3] == 0) mask_bits[y * mask_stride + x / 8] |= static_cast<char>(0x80 >> (x % 8));
        }
    HBITMAP mask = ::CreateBitmap(image.width, image.height, 1, 1, mask_bits.data());
    ICONINFO info{TRUE, 0, 0, mask, colour};
    HICON icon = mask ? ::CreateIconIndirect(&info) : nullptr;
    ::DeleteObject(colour);
    if (mask) ::DeleteObject(mask);
    if (!icon) throw std::runtime_error("the tray icon could not be created");
    return icon;
}

// ---- the interface -------------------------------------------------------------------------

int init(const tamvik_desktop_host* host, const char*, char* err, size_t err_size) {
    if (g_host) return 0;
    if (!host || host->version != TAMVIK_DESKTOP_API_VERSION) {
        put_error(err, err_size, "the agent and its desktop shell do not match");
        return -1;
    }
    // A service's window station has no desktop the user could see.
    USEROBJECTFLAGS flags{};
    HWINSTA station = ::GetProcessWindowStation();
    if (!station || !::GetUserObjectInformationW(station, UOI_FLAGS, &flags, sizeof flags, nullptr) ||
        !(flags.dwFlags & WSF_VISIBLE)) {
        put_error(err, err_size, "no interactive desktop in this session");
        return -1;
    }
    if (!register_class(UI_ROOT_CLASS, root_proc) || !register_class(TRAY_CLASS, tray_proc) ||
        !register_window_classes(instance())) {
        put_error(err, err_size, "the shell's window classes could not be registered");
        return -1;
    }
    g_host = host;
    return 0;
}

int create_tray(const unsigned char* png, size_t png_size, const char* id, const char* title, char* err,
                size_t err_size) {
    try {
        // The taskbar's window holds the notification area; without it (no desktop shell, or
        // no display under Wine) there is nowhere to put an icon.
        if (!::FindWindowW(L"Shell_TrayWnd", nullptr)) {
            put_error(err, err_size, "no system tray is available on this desktop");
            return -1;
        }
        Image image;
        try {
            image = decode_png(png, png_size);
        } catch (const std::exception& e) {
            put_error(err, err_size, std::string("the tray icon image does not decode: ") + e.what());
            return -1;
        }
        const int small = ::GetSystemMetrics(SM_CXSMICON), big = ::GetSystemMetrics(SM_CXICON);
        HICON icon = make_icon(scale_image(image, small, ::GetSystemMetrics(SM_CYSMICON)));
        HICON big_icon = make_icon(scale_image(image, big, ::GetSystemMetrics(SM_CYICON)));
        set_window_icons(big_icon, icon);
        std::lock_guard lock(g_tray.mutex);
        g_tray.icon = icon;
        g_tray.id = widen(id ? id : "");
        g_tray.title = widen(title ? title : "");
        g_tray_created = true;
        return 0;
    } catch (const std::exception& e) {
        put_error(err, err_size, e.what());
        return -1;
    }
}

void set_title(const char* title) {
    std::wstring text = widen(title ? title : "");
    std::lock_guard lock(g_tray.mutex);
    g_tray.title = std::move(text);
    g_tray.title_changed = true;
    wake_tray();
}

void show_message(const char* title, const char* message) {
    Balloon b{widen(title ? title : ""), widen(message ? message : "")};
    std::lock_guard lock(g_tray.mutex);
    if (g_tray.stopping) return;
    g_tray.balloons.push_back(std::move(b));
    while (g_tray.balloons.size() > MAX_WAITING_BALLOONS)
        g_tray.balloons.pop_front();
    wake_tray();
}

void refresh_menu() {
    // The menu is built from the agent's items each time it opens, so it never shows
    // anything older than the moment it opened: there is nothing to rebuild in between.
}

void show_about() {
    std::lock_guard lock(g_root.mutex);
    if (g_root.window) ::PostMessageW(g_root.window, WM_ROOT_ABOUT, 0, 0);
}

// Any thread: the icon leaves the tray first, then the UI loop is asked to end.
void quit() {
    bool on_tray_thread;
    {
        std::lock_guard lock(g_tray.mutex);
        on_tray_thread = g_tray.thread_id == ::GetCurrentThreadId();
        g_tray.stopping = true;
        if (!on_tray_thread && g_tray.window) ::PostMessageW(g_tray.window, WM_TRAY_STOP, 0, 0);
    }
    // The menu's Quit runs on the tray thread itself: there the icon goes at once.
    if (on_tray_thread) stop_icon();
    std::lock_guard lock(g_root.mutex);
    g_root.quit_requested = true;
    if (g_root.window) ::PostMessageW(g_root.window, WM_ROOT_QUIT, 0, 0);
}

// Started from Explorer or at logon, the agent got a console of its own, which would stand as
// an empty window beside the tray for as long as the agent runs: it is hidden. A console
// shared with the shell the agent was started from stays as it is.
void hide_own_console() {
    HWND console = ::GetConsoleWindow();
    DWORD processes[2];
    if (console && ::GetConsoleProcessList(processes, 2) == 1) ::ShowWindow(console, SW_HIDE);
}

int run_ui_loop() {
    if (!g_tray_created) return -1;
    hide_own_console();
    HWND root;
    {
        std::lock_guard lock(g_root.mutex);
        if (g_root.quit_requested) return 0;
        // Never shown: it exists to own the About windows and to be found by other programs.
        root = ::CreateWindowExW(0, UI_ROOT_CLASS, L"Brindell Agent", WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                                 nullptr, instance(), nullptr);
        if (!root) return -1;
        g_root.window = root;
    }
    HANDLE thread = nullptr;
    {
        std::lock_guard lock(g_tray.mutex);
        DWORD thread_id = 0;
        thread = ::CreateThread(nullptr, 0, tray_thread, nullptr, CREATE_SUSPENDED, &thread_id);
        if (!thread) {
            ::DestroyWindow(root);
            return -1;
        }
        g_tray.thread_id = thread_id;
    }
    ::ResumeThread(thread);
    MSG m;
    while (::IsWindow(root)) {
        BOOL got = ::GetMessageW(&m, nullptr, 0, 0);
        if (got <= 0) break;
        if (take_window_keys(m)) continue;
        ::TranslateMessage(&m);
        ::DispatchMessageW(&m);
    }
    if (::IsWindow(root)) ::DestroyWindow(root);
    // The icon is out of the tray before the process ends, so it leaves no ghost behind.
    ::WaitForSingleObject(thread, TRAY_THREAD_END_WAIT_MS);
    ::CloseHandle(thread);
    return 0;
}

void free_text(char* text) {
    std::free(text);
}

const tamvik_desktop_api g_api = {
    TAMVIK_DESKTOP_API_VERSION,
    init,
    run_setup_window,
    free_text,
    show_notice,
    create_tray,
    set_title,
    show_message,
    refresh_menu,
    show_about,
    quit,
    run_ui_loop,
};

}  // namespace

const tamvik_desktop_api* desktop_api() {
    return &g_api;
}

}  // namespace tamvik::desktop::win32
