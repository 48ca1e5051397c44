// The transfer engine on WinHTTP: MAX_CONNECTIONS_PER_HOST kept threads, each running one transfer
// at a time with WinHTTP's synchronous calls over the run's one session (which speaks HTTP/2 where
// the system has it). The threads never end: the process may exit while one is in a transfer.
#include <mutex>

#include "base/thread_start.h"
#include "download/body_sink.h"
#include "download/server_stall.h"
#include "download/transfer_engine.h"
#include "download/winhttp_transfer.h"

namespace {

void serve(void* /*argument*/) {
    for (;;) {
        const std::shared_ptr<Transfer> transfer = waitForStartableTransfer();
        if (transfer->stopRequested.load(std::memory_order_relaxed)) {
            // Ended as stopped already: nothing was touched.
        } else if (serverStalled()) {
            skipTransfer(*transfer);
        } else {
            try {
                runWinHttpTransfer(*transfer);
            } catch (...) {
                // Out of memory: the file shows what was written; the run goes on.
                transfer->result.complete = false;
            }
        }
        endTransfer(*transfer);
    }
}

}  // namespace

EngineCounts engineCounts() {
    return {};  // WinHTTP does not say
}

bool wakeTransferEngine() {
    static std::mutex starting;
    static unsigned threadsRunning = 0;  // under starting
    const std::lock_guard<std::mutex> held(starting);
    // A thread that could not be started is tried again at the next wake.
    while (threadsRunning < MAX_CONNECTIONS_PER_HOST && startDetachedThread(serve, nullptr)) {
        ++threadsRunning;
    }
    return threadsRunning > 0;
}
