// The run's hand-overs: each transfer to the one download thread kept for the process, and an
// entry's failure to the log.
//
// One download thread serves every transfer of the process, one at a time: a
// thread started per transfer cost more than the rest of a small file's
// update (70 to 140 us each, measured). The worker never ends, and the run's
// thread makes no transfer: a thread that made transfers frees OpenSSL's
// per-thread state when it ends, and an exit of the process at that moment
// frees it too (a double free AddressSanitizer caught while the transfers ran
// on the run's thread, which ends with the run).
//
// The hand-over is a count and a flag, each tested under one lock before a
// wait: the run counts a transfer under the lock and notifies; the worker
// runs it, the transfer stores downloadDone (release) as its last act, and
// the worker takes the lock before it notifies. A side that tested its
// predicate and found it false is then either still holding the lock (the
// other side's notify comes after it waits) or already waiting.

#include "update/transfer_handover.h"

#include "download/download_worker.h"
#include "download/server_stall.h"
#include "download/transfer_state.h"
#include "log/daily_log.h"
#include "log/log_safe_name.h"

TransferHandover::TransferHandover(ThreadRoutine transfer) : transfer_(transfer) {}

void TransferHandover::serve(void* self) {
    TransferHandover& handover = *static_cast<TransferHandover*>(self);
    unsigned served = 0;
    for (;;) {
        {
            std::unique_lock<std::mutex> held(handover.lock_);
            handover.handed_.wait(held, [&] { return handover.transfersHanded_ != served; });
        }
        ++served;
        handover.transfer_(nullptr);
        { const std::lock_guard<std::mutex> held(handover.lock_); }
        handover.finished_.notify_one();
    }
}

bool TransferHandover::handOver() {
    // A thread that could not be started is tried again at the next transfer.
    if (!threadRunning_) {
        threadRunning_ = startDetachedThread(serve, this);
    }
    if (!threadRunning_) {
        return false;
    }
    downloadDone.store(false, std::memory_order_relaxed);
    {
        const std::lock_guard<std::mutex> held(lock_);
        ++transfersHanded_;
    }
    // After the unlock: the woken worker does not wait for the lock again.
    handed_.notify_one();
    std::unique_lock<std::mutex> held(lock_);
    finished_.wait(held, [] { return downloadDone.load(std::memory_order_acquire); });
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
