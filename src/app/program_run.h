// What both entry points do around the update run: its settings, its thread, and whether it ended.
#pragma once

// On the main thread, before the window opens: empties the global texts and,
// in the tests' build only, points the run at RAVELKIN_TEST_BASE_URL.
void prepareRun();

// Starts runUpdate on a thread of its own that is never joined; false when
// no thread could be started (nothing would then ever end the window).
bool startRunThread();

// True once runUpdate has returned; any thread. While it is false the process
// must end without its exit processing, under which the run would still work.
bool runHasFinished();

// On the main thread once the window has ended: when the run is still going,
// every transfer stops at once (a part stays only with its validator), so
// that the process can end and the game start.
void leaveRun();
