// The terminal mode: the updater's status on a terminal or a pipe, when no window can open.
#pragma once

#include "window/updater_window.h"

// Opens the terminal mode on the main thread. Status goes to outputFd: on a
// terminal one line redrawn in place with a text bar, otherwise one line per
// new file or per 10 percent. The error box reads its Enter from inputFd, and
// only when that is a terminal. From now on SIGINT ends the mode like closing
// the window, and SIGPIPE is ignored (a closed reader must not kill the
// updater before it starts the game). Call once per process.
UpdaterWindow* openTerminal(int inputFd, int outputFd);
