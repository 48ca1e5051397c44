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
    std::condition_variable handedOn;  // the worker waits on it
    std::condition_variable finished;  // the run waits on it
    unsigned handedCount = 0;
    unsigned finishedCount = 0;
    bool workerRunning = false;  // never two workers: each would take every transfer
};
// Never destroyed: the worker waits on it until the process ends, and a
// condition variable destroyed under a waiter hangs the exit.
Handover& handover = *new Handover;

void serveTransfers(void* /*argument*/) {
    unsigned served = 0;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(handover.lock);
            handover.handedOn.wait(lock, [&] { return handover.handedCount != served; });
        }
        ++served;
        downloadCurrentFile(nullptr);
        {
            std::lock_guard<std::mutex> lock(handover.lock);
            handover.finishedCount = served;
        }
        // After the lock is let go: the run wakes to a free lock.
        handover.finished.notify_one();
    }
}

}  // namespace

bool fetchCurrentFile() {
    std::unique_lock<std::mutex> lock(handover.lock);
    // A worker that could not be started is tried again at the next transfer.
    if (!handover.workerRunning) {
        handover.workerRunning = startDetachedThread(serveTransfers, nullptr);
    }
    if (!handover.workerRunning) {
        currentTransferOutcome = TransferOutcome{};
        currentTransferOutcome.failure = "no download thread";
        return false;
    }
    downloadDone.store(false, std::memory_order_relaxed);
    const unsigned handed = ++handover.handedCount;
    lock.unlock();
    handover.handedOn.notify_one();
    lock.lock();
    // The worker's release store of downloadDone comes before it takes the
    // lock to say it finished: the flag is set when this wait ends.
    handover.finished.wait(lock, [&] { return handover.finishedCount == handed; });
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
