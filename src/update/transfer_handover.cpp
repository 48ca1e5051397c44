#include "update/transfer_handover.h"

#include <atomic>

#include "download/download_worker.h"
#include "download/transfer_state.h"
#include "log/daily_log.h"
#include "log/log_safe_name.h"

void fetchCurrentFile() {
    downloadDone.store(false, std::memory_order_relaxed);
    // The transfer runs on the run's own thread. The run did nothing but wait
    // for a worker thread, and the hand-over cost more than the rest of a
    // small file's update: a thread started per transfer 70 to 140 us, one
    // kept for the process still two wake-ups of a sleeping CPU per file.
    downloadCurrentFile(nullptr);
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
