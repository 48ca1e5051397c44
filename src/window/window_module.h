// The GTK window as a module loaded at run time, so that a start without a window never maps GTK.
#pragma once

#include <cstdint>

#include "window/updater_window.h"

// Raise whenever UpdaterWindow, DialogBackend or OpenWindowEntry change: a
// module built against another layout must be refused, not called.
inline constexpr std::uint32_t WINDOW_MODULE_INTERFACE = 1;

// The name of the module's one export, of type OpenWindowEntry.
inline constexpr const char* WINDOW_MODULE_ENTRY = "ravelkinOpenWindow";

extern "C" {
// Opens the window as openGtkWindow does. nullptr when interfaceVersion or
// programVersion differ from the module's own (it was built from another
// tree), or when no display can be opened.
typedef UpdaterWindow* OpenWindowEntry(std::uint32_t interfaceVersion, const char* programVersion,
                                       int* argc, char*** argv);
}

#ifdef RAVELKIN_WITH_GTK
// Main thread, once, before any other thread starts: loads the window module
// from the program's own folder and opens the window. nullptr (after a
// one-line note on standard error when the module is missing, unusable or
// from another build) when the window cannot open; the caller then falls
// back to the terminal mode.
UpdaterWindow* openWindowModule(int* argc, char*** argv);
#endif
