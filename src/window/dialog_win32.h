// The updater dialog on Win32: the backend that turns status, bar, end and error into its calls.
#pragma once

#include <windows.h>

#include "window/dialog.h"

// The one backend of the Windows program, never destroyed (background threads
// may call it while the process ends). Its operations go to the dialog window
// it is bound to; before the binding and after the dialog has ended they
// return at once without effect. The message box needs no window. A status
// and the bar's fill return at once: the dialog's thread
// shows the latest of each when it handles SHOW_PENDING_MESSAGE.
DialogBackend& win32Dialog();

// Posted to the dialog window when a text or a bar message waits to be shown.
inline constexpr UINT SHOW_PENDING_MESSAGE = WM_APP + 1;
// The dialog procedure's answer to SHOW_PENDING_MESSAGE, on the main thread.
void showPendingWin32Dialog(HWND window);

// Binds the backend to the dialog's window; on the main thread, from WM_INITDIALOG.
void bindWin32Dialog(HWND window);
// Marks the dialog as ended; on the main thread, once DialogBoxParamA has returned.
void endWin32Dialog();
