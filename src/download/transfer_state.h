// The hand-over between the update run and the download worker.
#pragma once

#include <atomic>
#include <string>

#include "download/transfers.h"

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

// Where the worker keeps the validator (ETag or Last-Modified) of a part left
// at currentDownloadPath, so that a later transfer asks only for the rest.
// Empty: the transfer is never resumed and starts afresh (the manifest).
extern std::string& currentValidatorPath;

// Bytes the scratch file held before this transfer resumed it; the progress
// display counts them in. 0 for a transfer from the start.
extern std::atomic<long long> currentResumeOffset;

// The most body bytes the run accepts from the transfer: a longer body is cut
// off at this length and the transfer fails. Negative: no bound. Set by the
// run before every transfer.
extern long long currentBodyLimitBytes;

// How the last transfer ended (TransferOutcome, transfers.h): written by the worker before
// downloadDone, read by the run after it.
extern TransferOutcome& currentTransferOutcome;

// Cleared by the run before a worker starts; stored true (release) by the
// worker as its last act; the run tests it with acquire ordering.
extern std::atomic<bool> downloadDone;
