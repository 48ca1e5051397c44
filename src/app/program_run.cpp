// Compiled into each program, not into a library: only the tests' build
// (RAVELKIN_TESTABLE) reads the test URL.
#include "app/program_run.h"

#include <atomic>
#include <cstdlib>

#include "base/build_settings.h"
#include "base/thread_start.h"
#include "download/transfer_state.h"
#include "download/transfers.h"
#include "update/update_run.h"

namespace {

std::atomic<bool> runFinished{false};

void runUpdateThenMark(void* argument) {
    runUpdate(argument);
    runFinished.store(true, std::memory_order_release);
}

constexpr unsigned STOP_SETTLE_MS = 2000;

}  // namespace

void prepareRun() {
#ifdef RAVELKIN_TESTABLE
    // The shipped program has no such override; its URL is built in.
    if (const char* url = std::getenv("RAVELKIN_TEST_BASE_URL")) {
        buildSettings().baseUrl = url;
    }
    // A stall costs the tests seconds, not the shipped minute.
    if (const char* seconds = std::getenv("RAVELKIN_TEST_STALL_SECONDS")) {
        const long value = std::atol(seconds);
        if (value > 0) {
            buildSettings().stallSeconds = value;
        }
    }
#endif
#ifdef RAVELKIN_TEST_PUBLIC_KEY
    // The tests' signed program trusts their throwaway key alone.
    buildSettings().publicKeyHex = RAVELKIN_TEST_PUBLIC_KEY;
#endif
    currentUrl.clear();
    currentFile.clear();
}

bool startRunThread() {
    return startDetachedThread(runUpdateThenMark, nullptr);
}

bool runHasFinished() {
    return runFinished.load(std::memory_order_acquire);
}

void leaveRun() {
    if (!runHasFinished()) {
        stopAllTransfers();
        // The process ends next: a stopped transfer still settling its files
        // would leave a scratch file the next start must tell from a part.
        // Bounded, so a closed window never holds the game back for long.
        settleStoppedTransfers(STOP_SETTLE_MS);
    }
}
