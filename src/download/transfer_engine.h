// What the platform's transfer engine and the bookkeeping of the run's transfers (transfers.cpp)
// share: one transfer in flight, and the calls between the two.
#pragma once

#include <atomic>
#include <memory>

#include "download/transfers.h"

// One transfer from its queueing until the run forgets it. The request never
// changes; result belongs to the engine while the transfer runs.
struct Transfer {
    Transfer(TransferId transferId, TransferRequest transferRequest);

    const TransferId id;
    const TransferRequest request;
    // What it counts against MAX_BYTES_IN_FLIGHT: its bound, or more than the
    // whole bound for a body without one.
    const long long boundBytes;

    TransferOutcome result;                  // the engine's thread only, until endTransfer
    std::atomic<long long> heldBytes{0};     // of a continued part: the progress counts them in
    std::atomic<bool> stopRequested{false};  // dropped, or every transfer stopped

    // The rest is the bookkeeping's, under its lock.
    bool running = false;    // the engine has it
    bool ended = false;      // outcome is ready
    bool forgotten = false;  // finished or dropped: nobody reads it again
    bool counted = false;    // started: it counts against the bounds until forgotten
    bool shown = false;      // starts whatever the bounds say
    unsigned waiters = 0;    // threads waiting for it to end
    TransferOutcome outcome;
    int percent = 0;  // the last percent its progress reached; under the display lock
};

// --- called by the engine ---

// The next queued transfer to start, now marked running, or null when the
// bounds hold every one back. After a stall the queued ones come whatever the
// bounds say: each ends without a request. The engine's thread(s).
std::shared_ptr<Transfer> takeStartableTransfer();
// The same, waiting until there is one. For an engine of several threads.
std::shared_ptr<Transfer> waitForStartableTransfer();
// The engine is done with transfer: its result becomes the outcome (unless
// it was already ended as stopped), and whoever waits for it is woken.
void endTransfer(Transfer& transfer);
// The transfer's progress (bytes of this answer; its held part is added):
// the bar and the status text while it is the one shown.
void reportTransferProgress(Transfer& transfer, double totalBytes, double receivedBytes);

// --- the platform's engine provides ---

// New work, or a stop: the engine looks at the queue again. Starts the
// engine at the first call; false when it cannot run (no thread).
bool wakeTransferEngine();

// --- for tests ---

// After stopAllTransfers: later transfers run again (a test's next run).
void allowTransfersAgain();

// What the engine has done since the process started, where its library
// tells (libcurl; zeros on Windows): connections opened, transfers that
// spoke HTTP/2.
struct EngineCounts {
    unsigned long long connectionsOpened = 0;
    unsigned long long http2Transfers = 0;
};
EngineCounts engineCounts();
