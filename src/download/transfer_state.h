// The globals the Parts name for the transfer the player sees: its file, its URL, its end.
#pragma once

#include <atomic>
#include <string>

#include "download/transfers.h"

// These texts are never destroyed: the process may end while a worker still
// reads them, so they live until the process itself is gone.

// The file the transfer is for (status text, error box); also the manifest
// reader's line buffer.
extern std::string& currentFile;
// The full URL of the transfer made by downloadCurrentFile.
extern std::string& currentUrl;

// Cleared by the caller before downloadCurrentFile; stored true (release) by
// it as its last act; the caller tests it with acquire ordering.
extern std::atomic<bool> downloadDone;
