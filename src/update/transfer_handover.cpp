#include "update/transfer_handover.h"

#include "app/thread_start.h"
#include "download/download_worker.h"
#include "download/transfer_state.h"
#include "log/daily_log.h"
#include "log/log_safe_name.h"

namespace {

constexpr unsigned POLL_INTERVAL_MS = 1;

}  // namespace

bool fetchCurrentFile() {
    downloadDone.store(false, std::memory_order_relaxed);
    if (!startDetachedThread(downloadCurrentFile, nullptr)) {
        return false;
    }
    while (!downloadDone.load(std::memory_order_acquire)) {
        sleepMilliseconds(POLL_INTERVAL_MS);
    }
    return true;
}

void logForEntry(const char* what, const std::string& name) {
    logMessage(std::string(what) + ":  Error updating " + logSafeName(name));
}
