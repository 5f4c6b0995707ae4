// A Windows test peer that does what an installer does to a running program: finds its window
// by class and sends it a message, waiting at most 5 s for the answer, which it prints.
//   win_send_message.exe CLASS close|queryendsession|endsession
// Exit status 0 when the message was answered, 2 when no such window exists, 3 when the
// window did not answer in time, 1 for wrong arguments.
#include <windows.h>

#include <cstdio>
#include <cwchar>

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) return 1;
    UINT msg = 0;
    WPARAM wp = 0;
    LPARAM lp = 0;
    if (std::wcscmp(argv[2], L"close") == 0) {
        msg = WM_CLOSE;
    } else if (std::wcscmp(argv[2], L"queryendsession") == 0) {
        msg = WM_QUERYENDSESSION;
        lp = ENDSESSION_CLOSEAPP;
    } else if (std::wcscmp(argv[2], L"endsession") == 0) {
        msg = WM_ENDSESSION;
        wp = TRUE;
        lp = ENDSESSION_CLOSEAPP;
    } else {
        return 1;
    }
    HWND window = FindWindowW(argv[1], nullptr);
    if (!window) return 2;
    DWORD_PTR answer = 0;
    if (!SendMessageTimeoutW(window, msg, wp, lp, SMTO_ABORTIFHUNG, 5000, &answer)) return 3;
    std::printf("%llu\n", static_cast<unsigned long long>(answer));
    return 0;
}
