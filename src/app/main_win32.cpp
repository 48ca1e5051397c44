// The entry point on Windows: dialog template 1, the update run behind it, then the game.
//
// Lifetime at the end, as on Linux: when the player closes the dialog early,
// the update run and a transfer may still be running when WinMain is done.
// Nothing they touch is ever destroyed: currentFile, currentUrl, the build
// settings, the dialog backend and the WinHTTP session are allocated once and
// never freed, and the inflate engine has no teardown. The process does not
// wait for the run: while it is still going the process is terminated at
// once, so neither the C runtime's exit processing (atexit handlers, the
// stdio teardown) nor the DLLs' detach code runs under a transfer that still
// uses them. An entry cut off mid-way is left as any interrupted entry is,
// and the next start fetches it again.

#include <windows.h>

#include <commctrl.h>

#include "app/game_start.h"
#include "app/program_run.h"
#include "app/resource.h"
#include "window/dialog.h"
#include "window/dialog_win32.h"

namespace {

constexpr const char* GAME_EXECUTABLE = RAVELKIN_GAME_EXECUTABLE;

INT_PTR CALLBACK updaterDialogProc(HWND window, UINT message, WPARAM wParam, LPARAM /*lParam*/) {
    // On every message: the first ones (the font of DS_SETFONT) arrive before
    // the controls are created.
    INITCOMMONCONTROLSEX controls{8, ICC_PROGRESS_CLASS};
    InitCommonControlsEx(&controls);

    switch (message) {
        case WM_INITDIALOG:
            bindWin32Dialog(window);
            dialogWindow = &win32Dialog();  // before the run starts, so the run finds it set
            if (!startRunThread()) {
                // Nothing would ever move: leave at once and let the game start.
                EndDialog(window, 0);
            }
            return TRUE;
        case SHOW_PENDING_MESSAGE:
            showPendingWin32Dialog(window);
            return TRUE;
        case WM_COMMAND:
            // The whole wParam: IDOK or IDCANCEL with notification code 0
            // (Enter; Esc, the close button, Alt+F4, the system menu's Close).
            if (wParam == IDOK || wParam == IDCANCEL) {
                EndDialog(window, 0);
                return TRUE;
            }
            return FALSE;
        default:
            return FALSE;
    }
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE /*previous*/, LPSTR /*commandLine*/,
                   int /*showCommand*/) {
    prepareRun();
    setMessageBoxHost(&win32Dialog());

    // Without a desktop (no display under Wine) this returns -1 at once, no
    // run is started, and the game starts all the same.
    DialogBoxParamA(instance, MAKEINTRESOURCEA(IDD_UPDATER), nullptr, updaterDialogProc, 0);
    endWin32Dialog();
    leaveRun();

    startGame(GAME_EXECUTABLE);
    if (!runHasFinished()) {
        TerminateProcess(GetCurrentProcess(), 0);
    }
    return 0;
}
