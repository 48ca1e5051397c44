// The hand-over between the update run and the download worker.
#pragma once

#include <atomic>
#include <string>

// These texts are never destroyed: the process may end while a worker still
// reads them, so they live until the process itself is gone.

// The file the transfer is for (status text, error box); also the manifest
// reader's line buffer.
extern std::string& currentFile;
// The full URL of the transfer.
extern std::string& currentUrl;
// Where the worker writes the body: "update.dat" itself for the manifest, a
// scratch file beside the target for every other file, so a failed transfer
// never touches the file in place.
extern std::string& currentDownloadPath;

// Cleared by the run before a worker starts; stored true (release) and then
// notified by the worker as its last acts; the run waits on it with acquire
// ordering.
extern std::atomic<bool> downloadDone;
