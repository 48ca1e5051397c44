#include "update/transfer_handover.h"

#include <condition_variable>
#include <mutex>

#include "app/thread_start.h"
#include "download/download_worker.h"
#include "download/transfer_state.h"
#include "log/daily_log.h"
#include "log/log_safe_name.h"

namespace {

// One thread serves every transfer of the process, one at a time: a thread
// started per transfer cost more than the rest of a small file's update (70
// to 140 us each, measured). The hand-over is a count of transfers handed and
// finished under one lock: its waits go straight to sleep, where an atomic's
// wait first spun and yielded the processor, four times on each side per file.
struct Handover {
    std::mutex lock;
    std::condition_variable changed;
    unsigned handed = 0;
    unsigned finished = 0;
};
// Never destroyed: the worker waits on it until the process ends, and a
// condition variable destroyed under a waiter hangs the exit.
Handover& handover = *new Handover;
bool workerRunning = false;  // the run's thread only

void serveTransfers(void* /*argument*/) {
    unsigned served = 0;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(handover.lock);
            handover.changed.wait(lock, [&] { return handover.handed != served; });
        }
        ++served;
        downloadCurrentFile(nullptr);
        {
            std::lock_guard<std::mutex> lock(handover.lock);
            handover.finished = served;
        }
        handover.changed.notify_all();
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
    std::unique_lock<std::mutex> lock(handover.lock);
    const unsigned handed = ++handover.handed;
    handover.changed.notify_all();
    // The worker's release store of downloadDone comes before it takes the
    // lock to say it finished: the flag is set when this wait ends.
    handover.changed.wait(lock, [&] { return handover.finished == handed; });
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
