#include "update/transfer_handover.h"

#include "app/thread_start.h"
#include "download/download_worker.h"
#include "download/transfer_state.h"
#include "log/daily_log.h"
#include "log/log_safe_name.h"

bool fetchCurrentFile() {
    downloadDone.store(false, std::memory_order_relaxed);
    // The run only waits while the worker runs: the worker takes the run's CPU
    // rather than one that first has to wake up (per file, twice, it showed).
    if (!startDetachedThread(downloadCurrentFile, nullptr, ThreadPlacement::CALLERS_CPU)) {
        currentTransferOutcome = TransferOutcome{};
        currentTransferOutcome.failure = "no download thread";
        return false;
    }
    // Woken by the worker's notify right after its release store, not by a
    // timer; a wake-up that finds the flag still false waits again.
    downloadDone.wait(false, std::memory_order_acquire);
    return true;
}

namespace {

// Entries logged by this run; run's thread only.
std::size_t entriesLogged = 0;

}  // namespace

void startEntryLog() {
    entriesLogged = 0;
}

void logForEntry(const char* what, const std::string& name) {
    if (entriesLogged > ENTRY_LOG_LIMIT) {
        return;
    }
    if (++entriesLogged > ENTRY_LOG_LIMIT) {
        logMessage("Further errors of this run are not logged");
        return;
    }
    logMessage(std::string(what) + ":  Error updating " + shortLogName(name));
}
