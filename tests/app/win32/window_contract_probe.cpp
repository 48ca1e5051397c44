// Shows dialog template 1 through the Win32 dialog backend, runs one case of
// the window contract (tests/window/window_contract.h) on a background thread
// as the run would, and prints what the dialog shows then.
// Usage: window_contract_probe.exe INDEX
// Prints "status TEXT" (UTF-8, as the control holds it) and "bar PERCENT".
#include <windows.h>

#include <commctrl.h>

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <thread>

#include "app/resource.h"
#include "window/dialog_win32.h"
#include "window/window_contract.h"

namespace {

// Posted by the case's thread after its last operation: the dialog's thread
// handles it after every SHOW_PENDING_MESSAGE the case posted before.
constexpr UINT REPORT_MESSAGE = WM_APP + 2;

std::size_t caseIndex = 0;

void report(HWND dialog) {
    wchar_t wide[512] = {};
    GetDlgItemTextW(dialog, IDC_STATUS, wide, 512);
    char text[2048] = {};
    WideCharToMultiByte(CP_UTF8, 0, wide, -1, text, sizeof(text), nullptr, nullptr);
    const LRESULT low = SendDlgItemMessageA(dialog, IDC_PROGRESS, PBM_GETRANGE, TRUE, 0);
    const LRESULT high = SendDlgItemMessageA(dialog, IDC_PROGRESS, PBM_GETRANGE, FALSE, 0);
    const LRESULT position = SendDlgItemMessageA(dialog, IDC_PROGRESS, PBM_GETPOS, 0, 0);
    std::printf("status %s\n", text);
    std::printf("bar %ld\n",
                high > low ? static_cast<long>((position - low) * 100 / (high - low)) : -1L);
    std::fflush(stdout);
}

INT_PTR CALLBACK contractDialogProc(HWND dialog, UINT message, WPARAM, LPARAM) {
    INITCOMMONCONTROLSEX controls{8, ICC_PROGRESS_CLASS};
    InitCommonControlsEx(&controls);
    switch (message) {
        case WM_INITDIALOG:
            bindWin32Dialog(dialog);
            std::thread([dialog] {
                WINDOW_CONTRACT[caseIndex].act(&win32Dialog());
                PostMessageA(dialog, REPORT_MESSAGE, 0, 0);
            }).detach();
            return TRUE;
        case SHOW_PENDING_MESSAGE:
            showPendingWin32Dialog(dialog);
            return TRUE;
        case REPORT_MESSAGE:
            report(dialog);
            EndDialog(dialog, 0);
            return TRUE;
        default:
            return FALSE;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 || std::strtoul(argv[1], nullptr, 10) >= std::size(WINDOW_CONTRACT)) {
        std::fprintf(stderr, "usage: window_contract_probe INDEX (0 to %zu)\n",
                     std::size(WINDOW_CONTRACT) - 1);
        return 2;
    }
    caseIndex = std::strtoul(argv[1], nullptr, 10);
    const INT_PTR shown = DialogBoxParamA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(IDD_UPDATER),
                                          nullptr, contractDialogProc, 0);
    endWin32Dialog();
    return shown == 0 ? 0 : 1;
}
