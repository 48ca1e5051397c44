// The hand-over of transfers to the one kept thread: no wake-up lost, whatever the timing.
#include "update/transfer_handover.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "download/transfer_state.h"
#include "support/test_deadline.h"

namespace {

// Enough hand-overs to meet every interleaving of the two threads many times:
// a hand-over that lost its wake-up stopped within the first ten under Wine.
constexpr unsigned HANDOVERS = 20000;

// Written by the trivial transfer before its release store, read by the
// caller after handOver: what the transfer did must be visible then.
unsigned transfersRun = 0;
unsigned spinSeed = 1;

// A transfer of no work at all, or of a short spin: the worker finishes before
// the caller waits, while it waits, or just as it begins to.
void trivialTransfer(void* /*argument*/) {
    spinSeed = spinSeed * 1103515245u + 12345u;
    const unsigned spins = (spinSeed >> 16) % 4 == 0 ? (spinSeed >> 8) % 2000 : 0;
    std::atomic<unsigned> spun{0};
    while (spun.load(std::memory_order_relaxed) < spins) {
        spun.fetch_add(1, std::memory_order_relaxed);
    }
    ++transfersRun;
    downloadDone.store(true, std::memory_order_release);
}

// What the caller's thread reports.
struct Progress {
    std::atomic<unsigned> handedOver{0};
    std::atomic<unsigned> mismatches{0};
    std::atomic<bool> finished{false};
};

void handOverMany(TransferHandover& handover, Progress& progress) {
    for (unsigned i = 0; i < HANDOVERS; ++i) {
        const bool ran = handover.handOver();
        if (!ran || transfersRun != i + 1 || !downloadDone.load(std::memory_order_acquire)) {
            progress.mismatches.fetch_add(1);
        }
        progress.handedOver.store(i + 1);
    }
    progress.finished.store(true);
}

TEST(TransferHandoverTest, ThousandsOfHandOversEachComeBackWithTheTransferDone) {
    // Never destroyed, like the run's: its thread waits for ever, and a
    // caller that never comes back still reports here.
    static TransferHandover& handover = *new TransferHandover(trivialTransfer);
    static Progress progress;
    std::thread([] { handOverMany(handover, progress); }).detach();

    const Deadline deadline(60000);
    while (!progress.finished.load() && !deadline.passed()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(progress.finished.load())
        << "stuck after " << progress.handedOver.load() << " of " << HANDOVERS << " hand-overs";
    EXPECT_EQ(progress.mismatches.load(), 0u);
    EXPECT_EQ(transfersRun, HANDOVERS);
}

}  // namespace
