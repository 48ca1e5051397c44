// The updater window as the entry point drives it: a dialog backend with a main loop.
#pragma once

#include "window/dialog.h"

// A window (GTK or terminal) that stands for the updater dialog. The five
// dialog operations reach it from any thread; runUntilEnded belongs to the
// main thread. Instances are never destroyed: background threads may still
// call into them while the process exits.
class UpdaterWindow : public DialogBackend {
  public:
    // Runs the main loop until the window has ended: through endDialog from any
    // thread, or because the player closed it. Afterwards every operation
    // returns at once without effect.
    virtual void runUntilEnded() = 0;

  protected:
    ~UpdaterWindow() = default;
};

#ifdef RAVELKIN_WITH_GTK
// Opens the GTK window on the main thread: initialises GTK (it may take its own
// options out of argc/argv) without letting it change the C locale, and shows
// the window. nullptr when no display can be opened. Part of the window module
// (window_module.h), not of the program.
UpdaterWindow* openGtkWindow(int* argc, char*** argv);
#endif
