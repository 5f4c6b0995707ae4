// The setup window (first run, before the tray exists), the About window (tray mode) and the
// start-up notice, as plain user32 windows in the agent's colours.
#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "app/text.h"
#include "desktop/win32/win32_shell.h"
#include "platform/windows/wide.h"

namespace tamvik::desktop::win32 {
namespace {

using platform::narrow;
using platform::widen;

constexpr int SETUP_WIDTH = 380;
constexpr int SETUP_HEIGHT = 210;
constexpr int ABOUT_WIDTH = 420;
constexpr int ABOUT_HEIGHT = 280;
constexpr UINT ABOUT_ON_TOP_MS = 200;
constexpr UINT_PTR ON_TOP_TIMER = 1;
constexpr UINT WM_RETURN_KEY = WM_APP + 20;
constexpr DWORD WINDOW_STYLE = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;

// Control ids; the text colour of a label follows from its id.
enum : int { ID_HEADING = 100, ID_BODY, ID_NOTICE, ID_ENTRY, ID_BUTTON, ID_LINK = 200 };

HICON g_big_icon = nullptr;
HICON g_small_icon = nullptr;
HBRUSH g_background = nullptr;

struct Fonts {
    HFONT heading = nullptr;  // "Segoe UI" 14 point bold
    HFONT body = nullptr;     // the system's message font
    HFONT link = nullptr;     // "Segoe UI" 9 point underlined
};

int points_to_height(int points) {
    HDC dc = ::GetDC(nullptr);
    int dpi = dc ? ::GetDeviceCaps(dc, LOGPIXELSY) : 96;
    if (dc) ::ReleaseDC(nullptr, dc);
    return -::MulDiv(points, dpi, 72);
}

// Where "Segoe UI" is missing, the font mapper takes the closest sans-serif face instead.
HFONT segoe(int points, int weight, bool underline) {
    return ::CreateFontW(points_to_height(points), 0, 0, 0, weight, FALSE, underline ? TRUE : FALSE, FALSE,
                         DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY,
                         DEFAULT_PITCH | FF_SWISS, L"Segoe UI");
}

const Fonts& fonts() {
    static const Fonts f = [] {
        Fonts made;
        made.heading = segoe(14, FW_BOLD, false);
        made.link = segoe(9, FW_NORMAL, true);
        NONCLIENTMETRICSW metrics{};
        metrics.cbSize = sizeof metrics;
        made.body = ::SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0)
                        ? ::CreateFontIndirectW(&metrics.lfMessageFont)
                        : static_cast<HFONT>(::GetStockObject(DEFAULT_GUI_FONT));
        return made;
    }();
    return f;
}

SIZE text_size(HFONT font, const std::wstring& text) {
    HDC dc = ::GetDC(nullptr);
    HGDIOBJ old = ::SelectObject(dc, font);
    RECT r{0, 0, 0, 0};
    ::DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &r, DT_CALCRECT | DT_NOPREFIX);
    ::SelectObject(dc, old);
    ::ReleaseDC(nullptr, dc);
    return {r.right - r.left, r.bottom - r.top};
}

// One element of a window's single column, stacked under the one before and centred across
// the window's width, with space kept free at its sides, above and below.
struct Row {
    HWND control;
    SIZE size;
    int sides, above, below;
};

void stack_rows(const std::vector<Row>& rows, int client_width) {
    int y = 0;
    for (const Row& r : rows) {
        y += r.above;
        int width = std::min<int>(r.size.cx, std::max(0, client_width - 2 * r.sides));
        ::MoveWindow(r.control, (client_width - width) / 2, y, width, r.size.cy, FALSE);
        y += r.size.cy + r.below;
    }
}

// Both divisions round down, for a screen smaller than the window as well.
int floor_half(int v) {
    return v >= 0 ? v / 2 : -((-v + 1) / 2);
}

// A client area of the given size, the window's outer corner where the middle of the screen
// puts a box of that size.
void place_centred(HWND window, int width, int height) {
    RECT r{0, 0, width, height};
    ::AdjustWindowRectEx(&r, static_cast<DWORD>(::GetWindowLongPtrW(window, GWL_STYLE)), FALSE,
                         static_cast<DWORD>(::GetWindowLongPtrW(window, GWL_EXSTYLE)));
    int x = floor_half(::GetSystemMetrics(SM_CXSCREEN) - width);
    int y = floor_half(::GetSystemMetrics(SM_CYSCREEN) - height);
    ::SetWindowPos(window, nullptr, x, y, r.right - r.left, r.bottom - r.top, SWP_NOZORDER | SWP_NOACTIVATE);
}

// Texts are shown as written: no "&" shortcut marks, and server texts are never markup here.
HWND label(HWND parent, int id, const std::wstring& text, HFONT font, DWORD extra = 0) {
    HWND h = ::CreateWindowExW(
        0, L"STATIC", text.c_str(), WS_CHILD | WS_VISIBLE | SS_CENTER | SS_NOPREFIX | extra, 0, 0, 0, 0,
        parent, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), ::GetModuleHandleW(nullptr), nullptr);
    ::SendMessageW(h, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
    return h;
}

HWND accent_button(HWND parent, const std::wstring& text) {
    HWND h = ::CreateWindowExW(0, L"BUTTON", text.c_str(), WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_OWNERDRAW,
                               0, 0, 0, 0, parent, reinterpret_cast<HMENU>(static_cast<INT_PTR>(ID_BUTTON)),
                               ::GetModuleHandleW(nullptr), nullptr);
    ::SendMessageW(h, WM_SETFONT, reinterpret_cast<WPARAM>(fonts().body), FALSE);
    return h;
}

SIZE button_size(const std::wstring& text) {
    SIZE s = text_size(fonts().body, text);
    return {s.cx + 24, s.cy + 10};
}

// The accent face of the buttons, which the system's own buttons cannot take.
void draw_button(const DRAWITEMSTRUCT& item) {
    HBRUSH face = ::CreateSolidBrush((item.itemState & ODS_SELECTED) ? ACCENT_PRESSED : ACCENT);
    ::FillRect(item.hDC, &item.rcItem, face);
    ::DeleteObject(face);
    wchar_t text[64] = {};
    ::GetWindowTextW(item.hwndItem, text, static_cast<int>(std::size(text)));
    ::SetBkMode(item.hDC, TRANSPARENT);
    ::SetTextColor(item.hDC, BUTTON_TEXT);
    HGDIOBJ old = ::SelectObject(item.hDC, fonts().body);
    RECT r = item.rcItem;
    ::DrawTextW(item.hDC, text, -1, &r, DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
    ::SelectObject(item.hDC, old);
    if (item.itemState & ODS_FOCUS) {
        RECT f = item.rcItem;
        ::InflateRect(&f, -3, -3);
        ::DrawFocusRect(item.hDC, &f);
    }
}

// The colours every window of the shell shares: labels on the background, the entry as the
// system draws it.
bool colour_label(WPARAM dc_param, LPARAM control, LRESULT& result) {
    HDC dc = reinterpret_cast<HDC>(dc_param);
    int id = ::GetDlgCtrlID(reinterpret_cast<HWND>(control));
    COLORREF colour = id == ID_BODY ? BODY_TEXT : id == ID_NOTICE ? NOTICE : ACCENT;
    ::SetTextColor(dc, colour);
    ::SetBkColor(dc, BACKGROUND);
    result = reinterpret_cast<LRESULT>(g_background);
    return true;
}

bool is_class(HWND window, const wchar_t* name) {
    wchar_t buf[64] = {};
    return window && ::GetClassNameW(window, buf, static_cast<int>(std::size(buf))) > 0 &&
           std::wcscmp(buf, name) == 0;
}

// ---- setup window --------------------------------------------------------------------------

struct Setup {
    HWND entry = nullptr;
    std::optional<std::string> token;
    bool closed = false;
};

void on_submit(HWND window, Setup& setup) {
    int n = ::GetWindowTextLengthW(setup.entry);
    std::wstring text(static_cast<std::size_t>(std::max(0, n)) + 1, L'\0');
    text.resize(static_cast<std::size_t>(::GetWindowTextW(setup.entry, text.data(), n + 1)));
    std::string token = strip(narrow(text));
    if (token.empty()) return;
    setup.token = std::move(token);
    ::DestroyWindow(window);
}

// What the setup and About windows answer alike: the window's state kept from its creation,
// the labels' colours and the drawn button. True when the message is answered (its result in
// `answer`); false when the window's own handling, or the default, is still to come.
bool shared_message(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp, LRESULT& answer) {
    switch (msg) {
        case WM_NCCREATE:
            ::SetWindowLongPtrW(
                hwnd, GWLP_USERDATA,
                reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams));
            return false;
        case WM_CTLCOLORSTATIC:
            return colour_label(wp, lp, answer);
        case WM_DRAWITEM:
            draw_button(*reinterpret_cast<DRAWITEMSTRUCT*>(lp));
            answer = TRUE;
            return true;
        default:
            return false;
    }
}

LRESULT CALLBACK setup_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    auto* setup = reinterpret_cast<Setup*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    LRESULT answer = 0;
    if (shared_message(hwnd, msg, wp, lp, answer)) return answer;
    switch (msg) {
        case WM_COMMAND:
            if (LOWORD(wp) == ID_BUTTON && HIWORD(wp) == BN_CLICKED && setup) on_submit(hwnd, *setup);
            return 0;
        case WM_RETURN_KEY:
            if (setup) on_submit(hwnd, *setup);
            return 0;
        case WM_DESTROY:
            if (setup) setup->closed = true;
            return 0;
        default:
            break;
    }
    return ::DefWindowProcW(hwnd, msg, wp, lp);
}

void build_setup(HWND window, Setup& setup) {
    const Fonts& f = fonts();
    const std::wstring heading = L"Brindell Agent";
    const std::wstring instruction =
        L"Paste your agent token \u2014 find it on the dashboard\nunder \u201cConnect your monitoring "
        L"agent\u201d.";
    const std::wstring button = L"Save & Start";
    std::vector<Row> rows;
    rows.push_back({label(window, ID_HEADING, heading, f.heading), text_size(f.heading, heading), 30, 24, 4});
    rows.push_back({label(window, ID_BODY, instruction, f.body), text_size(f.body, instruction), 30, 0, 12});
    setup.entry =
        ::CreateWindowExW(WS_EX_CLIENTEDGE, L"EDIT", L"", WS_CHILD | WS_VISIBLE | WS_TABSTOP | ES_AUTOHSCROLL,
                          0, 0, 0, 0, window, reinterpret_cast<HMENU>(static_cast<INT_PTR>(ID_ENTRY)),
                          ::GetModuleHandleW(nullptr), nullptr);
    ::SendMessageW(setup.entry, WM_SETFONT, reinterpret_cast<WPARAM>(f.body), FALSE);
    // 42 characters of the entry's font, its frame and inner margins.
    SIZE zero = text_size(f.body, L"0");
    SIZE entry_size{zero.cx * 42 + 8, zero.cy + 8};
    rows.push_back({setup.entry, entry_size, 30, 4, 4});
    rows.push_back({accent_button(window, button), button_size(button), 0, 12, 24});
    stack_rows(rows, SETUP_WIDTH);
}

// ---- About window --------------------------------------------------------------------------

struct About {
    std::vector<std::string> link_targets;  // the address of link ID_LINK + i
};

struct AboutParts {
    std::wstring facts;
    std::optional<std::wstring> notice;
    std::vector<std::pair<std::wstring, std::string>> links;
};

void put_about(void* sink, const char* kind, const char* text, const char* target) {
    auto* parts = static_cast<AboutParts*>(sink);
    std::wstring t = widen(text ? text : "");
    if (std::strcmp(kind, "facts") == 0) parts->facts = t;
    if (std::strcmp(kind, "notice") == 0) parts->notice = t;
    if (std::strcmp(kind, "link") == 0) parts->links.emplace_back(t, target ? target : "");
}

LRESULT CALLBACK about_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    auto* about = reinterpret_cast<About*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    LRESULT answer = 0;
    if (shared_message(hwnd, msg, wp, lp, answer)) return answer;
    switch (msg) {
        case WM_SETCURSOR:
            if (::GetDlgCtrlID(reinterpret_cast<HWND>(wp)) >= ID_LINK) {
                ::SetCursor(::LoadCursorW(nullptr, IDC_HAND));
                return TRUE;
            }
            break;
        case WM_COMMAND: {
            int id = LOWORD(wp);
            if (id == ID_BUTTON && HIWORD(wp) == BN_CLICKED) {
                ::DestroyWindow(hwnd);
            } else if (id >= ID_LINK && HIWORD(wp) == STN_CLICKED && about) {
                std::size_t i = static_cast<std::size_t>(id - ID_LINK);
                // The window stays open; the browser (or mail program) opens beside it.
                if (i < about->link_targets.size()) g_host->open_url(about->link_targets[i].c_str());
            }
            return 0;
        }
        case WM_RETURN_KEY:
            ::DestroyWindow(hwnd);
            return 0;
        case WM_TIMER:
            if (wp == ON_TOP_TIMER) {
                ::KillTimer(hwnd, ON_TOP_TIMER);
                ::SetWindowPos(hwnd, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
            }
            return 0;
        case WM_NCDESTROY:
            delete about;
            ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
            break;
        default:
            break;
    }
    return ::DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace

bool register_window_classes(HINSTANCE instance) {
    if (!g_background) g_background = ::CreateSolidBrush(BACKGROUND);
    const std::pair<const wchar_t*, WNDPROC> classes[] = {{SETUP_CLASS, setup_proc},
                                                          {ABOUT_CLASS, about_proc}};
    for (auto [name, proc] : classes) {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = proc;
        wc.hInstance = instance;
        wc.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
        wc.hbrBackground = g_background;
        wc.lpszClassName = name;
        if (!::RegisterClassExW(&wc) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return false;
    }
    return true;
}

void set_window_icons(HICON big, HICON small) {
    g_big_icon = big;
    g_small_icon = small;
}

bool take_window_keys(MSG& message) {
    HWND top = message.hwnd ? ::GetAncestor(message.hwnd, GA_ROOT) : nullptr;
    if (!is_class(top, SETUP_CLASS) && !is_class(top, ABOUT_CLASS)) return false;
    if (message.message == WM_KEYDOWN && message.wParam == VK_RETURN) {
        ::SendMessageW(top, WM_RETURN_KEY, 0, 0);
        return true;
    }
    return ::IsDialogMessageW(top, &message) != FALSE;
}

int run_setup_window(char** token, char* err, std::size_t err_size) {
    *token = nullptr;
    if (!g_host) {
        put_error(err, err_size, "the desktop shell is not initialised");
        return -1;
    }
    Setup setup;
    HWND window = ::CreateWindowExW(0, SETUP_CLASS, L"Brindell Agent \u2014 Setup", WINDOW_STYLE,
                                    CW_USEDEFAULT, CW_USEDEFAULT, SETUP_WIDTH, SETUP_HEIGHT, nullptr, nullptr,
                                    ::GetModuleHandleW(nullptr), &setup);
    if (!window) {
        put_error(err, err_size, "the setup window could not be created (no desktop to show it on)");
        return -1;
    }
    build_setup(window, setup);
    place_centred(window, SETUP_WIDTH, SETUP_HEIGHT);
    ::ShowWindow(window, SW_SHOWNORMAL);
    ::UpdateWindow(window);
    ::SetFocus(setup.entry);
    MSG m;
    while (!setup.closed) {
        BOOL got = ::GetMessageW(&m, nullptr, 0, 0);
        if (got <= 0) {
            // Someone asked the thread to end: the window goes without a result.
            if (got == 0) ::PostQuitMessage(static_cast<int>(m.wParam));
            if (!setup.closed) ::DestroyWindow(window);
            break;
        }
        if (take_window_keys(m)) continue;
        ::TranslateMessage(&m);
        ::DispatchMessageW(&m);
    }
    if (!setup.token) return 0;
    *token = static_cast<char*>(std::malloc(setup.token->size() + 1));
    if (!*token) {
        put_error(err, err_size, "out of memory");
        return -1;
    }
    std::memcpy(*token, setup.token->c_str(), setup.token->size() + 1);
    return 1;
}

void show_notice(const char* title, const char* message) {
    // MessageBoxW shows its texts as they are; it returns once the user has closed it.
    ::MessageBoxW(nullptr, widen(message ? message : "").c_str(), widen(title ? title : "").c_str(),
                  MB_OK | MB_ICONWARNING | MB_SETFOREGROUND);
}

void show_about_window(HWND root) {
    AboutParts parts;
    g_host->about_content(&parts, put_about);
    auto* about = new About;
    HWND window = ::CreateWindowExW(WS_EX_TOPMOST, ABOUT_CLASS, L"About Brindell Agent", WINDOW_STYLE,
                                    CW_USEDEFAULT, CW_USEDEFAULT, ABOUT_WIDTH, ABOUT_HEIGHT, root, nullptr,
                                    ::GetModuleHandleW(nullptr), about);
    if (!window) {
        delete about;
        return;
    }
    if (g_big_icon) ::SendMessageW(window, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(g_big_icon));
    if (g_small_icon) ::SendMessageW(window, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(g_small_icon));
    const Fonts& f = fonts();
    const std::wstring heading = L"Brindell Agent";
    std::vector<Row> rows;
    rows.push_back({label(window, ID_HEADING, heading, f.heading), text_size(f.heading, heading), 30, 24, 6});
    rows.push_back({label(window, ID_BODY, parts.facts, f.body), text_size(f.body, parts.facts), 30, 0,
                    parts.notice ? 4 : 14});
    if (parts.notice)
        rows.push_back(
            {label(window, ID_NOTICE, *parts.notice, f.body), text_size(f.body, *parts.notice), 30, 0, 14});
    for (std::size_t i = 0; i < parts.links.size(); ++i) {
        const auto& [text, target] = parts.links[i];
        about->link_targets.push_back(target);
        rows.push_back({label(window, ID_LINK + static_cast<int>(i), text, f.link, SS_NOTIFY),
                        text_size(f.link, text), 30, 2, 2});
    }
    const std::wstring close = L"Close";
    rows.push_back({accent_button(window, close), button_size(close), 0, 18, 24});
    stack_rows(rows, ABOUT_WIDTH);
    place_centred(window, ABOUT_WIDTH, ABOUT_HEIGHT);
    ::ShowWindow(window, SW_SHOWNORMAL);
    ::UpdateWindow(window);
    // Raised and on top for a moment, so it shows over whatever the user was doing, then
    // back to normal stacking; the keyboard goes to it.
    ::SetTimer(window, ON_TOP_TIMER, ABOUT_ON_TOP_MS, nullptr);
    ::SetForegroundWindow(window);
    ::SetFocus(window);
}

}  // namespace tamvik::desktop::win32
