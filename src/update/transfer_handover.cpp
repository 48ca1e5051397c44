#include "update/transfer_handover.h"

#include <atomic>

#include "app/thread_start.h"
#include "download/download_worker.h"
#include "download/server_stall.h"
#include "download/transfer_state.h"
#include "log/daily_log.h"
#include "log/log_safe_name.h"

namespace {

// One download thread serves every transfer of the process, one at a time: a
// thread started per transfer cost more than the rest of a small file's
// update (70 to 140 us each, measured). The run hands it a transfer by
// counting it here and waits for downloadDone; the worker waits for the count.
// The worker never ends, and the run's thread makes no transfer: a thread that
// made transfers frees OpenSSL's per-thread state when it ends, and an exit
// of the process at that moment frees it too (a double free AddressSanitizer
// caught while the transfers ran on the run's thread, which ends with the run).
std::atomic<unsigned> transfersHanded{0};
bool workerRunning = false;  // the run's thread only; never two workers

void serveTransfers(void* /*argument*/) {
    unsigned served = 0;
    for (;;) {
        // Acquire: the run's names and limits for the transfer are visible.
        transfersHanded.wait(served, std::memory_order_acquire);
        ++served;
        downloadCurrentFile(nullptr);
    }
}

}  // namespace

bool fetchCurrentFile() {
    // A worker that could not be started is tried again at the next transfer.
    if (!workerRunning) {
        workerRunning = startDetachedThread(serveTransfers, nullptr);
    }
    if (!workerRunning) {
        currentTransferOutcome = TransferOutcome{};
        currentTransferOutcome.failure = "no download thread";
        return false;
    }
    downloadDone.store(false, std::memory_order_relaxed);
    transfersHanded.fetch_add(1, std::memory_order_release);
    transfersHanded.notify_one();
    // Woken by the worker's notify right after its release store; a wake-up
    // that finds the flag still false waits again.
    downloadDone.wait(false, std::memory_order_acquire);
    logServerStall();
    return true;
}

void logServerStall() {
    if (takeServerStallNotice()) {
        logMessage(serverStallMessage());
    }
}

namespace {

// Entry lines logged by this run; run's thread only.
std::size_t entriesLogged = 0;

}  // namespace

void startEntryLog() {
    entriesLogged = 0;
}

bool entryLogOpen() {
    return entriesLogged <= ENTRY_LOG_LIMIT;
}

void logEntryLine(const std::string& text) {
    if (!entryLogOpen()) {
        return;
    }
    if (++entriesLogged > ENTRY_LOG_LIMIT) {
        logMessage("Further errors of this run are not logged");
        return;
    }
    logMessage(text);
}

void logForEntry(const char* what, const std::string& name) {
    if (entryLogOpen()) {
        logEntryLine(std::string(what) + ":  Error updating " + shortLogName(name));
    }
}
