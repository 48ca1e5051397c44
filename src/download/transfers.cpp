// The bookkeeping of the run's transfers, whatever engine runs them: the queue, the bounds in
// flight, the one transfer shown, and the ends the run waits for.
//
// Two locks, never held together: the bookkeeping's (queue, states, bounds),
// which every thread takes briefly and never across a window call, and the
// display's (which transfer is shown, the percents), held across the bar and
// text calls so that a transfer no longer shown cannot overwrite the one
// that is. The window's thread may call stopAllTransfers while the engine
// waits in a window call: that takes the first lock only.
#include "download/transfers.h"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/build_settings.h"
#include "download/body_sink.h"
#include "download/download_progress.h"
#include "download/part_file.h"
#include "download/server_stall.h"
#include "download/transfer_engine.h"
#include "download/url_encode.h"
#include "window/dialog.h"

namespace {

constexpr const char* STOPPED_FAILURE = "stopped: the window was closed";
constexpr const char* NO_ENGINE_FAILURE = "no download thread";
constexpr unsigned ROOM_BATCH = 8;

struct Bookkeeping {
    std::mutex lock;
    // Two wake-ups, each only for whom it concerns: with dozens of transfers in
    // flight, waking the run at every end cost the engine's thread more than
    // the transfers themselves.
    std::condition_variable ended;  // an awaited transfer ended, or the last one running
    std::condition_variable room;   // one may start: the engine's threads wait on it
    unsigned settleWaiters = 0;     // threads waiting for the running ones to end
    std::map<TransferId, std::shared_ptr<Transfer>> transfers;  // not yet forgotten, or running
    std::deque<std::shared_ptr<Transfer>> queued;
    unsigned startedCount = 0;  // started and not forgotten
    long long startedBytes = 0;
    unsigned runningCount = 0;
    TransferId lastId = 0;
    bool stopping = false;
};

// Never destroyed: the engine's thread may still use it while the process exits.
Bookkeeping& books() {
    static Bookkeeping& shared = *new Bookkeeping;
    return shared;
}

struct Display {
    std::mutex lock;
    TransferId shownId = 0;
    int sentPercent = -1;  // what the shown transfer last put on the screen
};

Display& display() {
    static Display& shared = *new Display;
    return shared;
}

// Under the display lock.
void sendProgress(const Transfer& transfer, int percent) {
    Display& screen = display();
    if (percent == screen.sentPercent) {
        return;  // the window already shows it
    }
    screen.sentPercent = percent;
    showTransferProgress(dialogWindow, transfer.request.name, percent);
}

// Under the bookkeeping lock: the transfer ends with outcome.
void endWith(Bookkeeping& state, Transfer& transfer, TransferOutcome outcome) {
    transfer.outcome = std::move(outcome);
    transfer.ended = true;
    if (transfer.waiters > 0) {
        state.ended.notify_all();
    }
}

// Under the bookkeeping lock: a transfer that is forgotten and no longer run
// leaves the bounds and the books.
void releaseIfDone(Bookkeeping& state, const std::shared_ptr<Transfer>& transfer) {
    if (!transfer->forgotten || transfer->running) {
        return;
    }
    if (transfer->counted) {
        transfer->counted = false;
        --state.startedCount;
        state.startedBytes -= transfer->boundBytes;
        state.room.notify_all();
    }
    state.transfers.erase(transfer->id);
}

TransferOutcome stoppedOutcome() {
    TransferOutcome outcome;
    outcome.stopped = true;
    outcome.failure = STOPPED_FAILURE;
    return outcome;
}

std::shared_ptr<Transfer> find(Bookkeeping& state, TransferId id) {
    auto found = state.transfers.find(id);
    return found == state.transfers.end() ? nullptr : found->second;
}

// Under the bookkeeping lock: whether the first queued transfer may start now.
bool frontMayStart(const Bookkeeping& state) {
    if (state.queued.empty()) {
        return false;
    }
    const Transfer& next = *state.queued.front();
    const bool withinBounds =
        state.startedCount == 0 || (state.startedCount < MAX_TRANSFERS_IN_FLIGHT &&
                                    state.startedBytes + next.boundBytes <= MAX_BYTES_IN_FLIGHT);
    return next.shown || withinBounds || serverStalled();
}

// Under the bookkeeping lock: whether to wake the engine for the first queued
// transfer. Behind a full count of transfers it waits until a batch of them
// may start: the engine then starts them together, woken once per batch of
// entries instead of once per entry.
bool worthWaking(const Bookkeeping& state) {
    if (!frontMayStart(state)) {
        return false;
    }
    return state.queued.front()->shown || serverStalled() ||
           state.startedCount + ROOM_BATCH <= MAX_TRANSFERS_IN_FLIGHT;
}

// Under the bookkeeping lock: the first queued transfer, when it may start now.
std::shared_ptr<Transfer> startable(Bookkeeping& state) {
    if (!frontMayStart(state)) {
        return nullptr;
    }
    std::shared_ptr<Transfer> next = state.queued.front();
    state.queued.pop_front();
    next->running = true;
    next->counted = true;
    ++state.runningCount;
    ++state.startedCount;
    state.startedBytes += next->boundBytes;
    return next;
}

// Wakes the engine; when it cannot run, every queued transfer fails at once.
void wakeOrFail() {
    if (wakeTransferEngine()) {
        return;
    }
    Bookkeeping& state = books();
    const std::lock_guard<std::mutex> held(state.lock);
    for (const std::shared_ptr<Transfer>& transfer : state.queued) {
        TransferOutcome outcome;
        outcome.failure = NO_ENGINE_FAILURE;
        endWith(state, *transfer, std::move(outcome));
    }
    state.queued.clear();
}

TransferId queue(TransferRequest request, bool shown) {
    Bookkeeping& state = books();
    std::shared_ptr<Transfer> transfer;
    bool stopping = false;
    {
        const std::lock_guard<std::mutex> held(state.lock);
        transfer = std::make_shared<Transfer>(++state.lastId, std::move(request));
        state.transfers.emplace(transfer->id, transfer);
        stopping = state.stopping;
        if (stopping) {
            endWith(state, *transfer, stoppedOutcome());
        }
    }
    if (stopping) {
        return transfer->id;
    }
    if (serverStalled()) {
        // Nothing is asked; the files are left as that stall would have left them.
        skipTransfer(*transfer);
        const std::lock_guard<std::mutex> held(state.lock);
        endWith(state, *transfer, transfer->result);
        return transfer->id;
    }
    if (shown) {
        const std::lock_guard<std::mutex> held(display().lock);
        display().shownId = transfer->id;
        display().sentPercent = -1;
    }
    bool mayStart = false;
    {
        const std::lock_guard<std::mutex> held(state.lock);
        transfer->shown = shown;
        // The one shown goes first: the run waits for it, and the bounds may
        // be full of transfers it has yet to finish.
        if (shown) {
            state.queued.push_front(transfer);
        } else {
            state.queued.push_back(transfer);
        }
        mayStart = worthWaking(state);
    }
    // Behind full bounds it waits for the end that makes room, which wakes
    // the engine then: a wake per queued transfer cost the run a system call.
    if (mayStart) {
        state.room.notify_all();  // an engine of several threads waits on it
        wakeOrFail();
    }
    return transfer->id;
}

}  // namespace

Transfer::Transfer(TransferId transferId, TransferRequest transferRequest)
    : id(transferId),
      request(std::move(transferRequest)),
      boundBytes(request.bodyLimitBytes >= 0 ? request.bodyLimitBytes : MAX_BYTES_IN_FLIGHT + 1) {}

TransferId queueTransfer(TransferRequest request) {
    return queue(std::move(request), false);
}

void showTransfer(TransferId id) {
    Bookkeeping& state = books();
    std::shared_ptr<Transfer> transfer;
    bool moved = false;
    {
        const std::lock_guard<std::mutex> held(state.lock);
        transfer = find(state, id);
        if (transfer == nullptr) {
            return;
        }
        transfer->shown = true;
        // Still queued: to the front, to start now.
        for (auto at = state.queued.begin(); at != state.queued.end(); ++at) {
            if (*at == transfer) {
                state.queued.erase(at);
                state.queued.push_front(transfer);
                moved = true;
                break;
            }
        }
    }
    {
        const std::lock_guard<std::mutex> held(display().lock);
        if (display().shownId != id) {
            display().shownId = id;
            display().sentPercent = -1;
            sendProgress(*transfer, transfer->percent);
        }
    }
    if (moved) {
        state.room.notify_all();
        wakeOrFail();
    }
}

bool transferEnded(TransferId id, unsigned timeoutMs) {
    Bookkeeping& state = books();
    std::unique_lock<std::mutex> held(state.lock);
    const std::shared_ptr<Transfer> transfer = find(state, id);
    if (transfer == nullptr) {
        return true;
    }
    ++transfer->waiters;
    const bool ended = state.ended.wait_for(held, std::chrono::milliseconds(timeoutMs),
                                            [&] { return transfer->ended; });
    --transfer->waiters;
    return ended;
}

TransferOutcome finishTransfer(TransferId id) {
    showTransfer(id);
    Bookkeeping& state = books();
    std::unique_lock<std::mutex> held(state.lock);
    const std::shared_ptr<Transfer> transfer = find(state, id);
    if (transfer == nullptr) {
        TransferOutcome unknown;
        unknown.failure = "no such transfer";
        return unknown;
    }
    ++transfer->waiters;
    state.ended.wait(held, [&] { return transfer->ended; });
    --transfer->waiters;
    transfer->forgotten = true;
    TransferOutcome outcome = std::move(transfer->outcome);  // nobody reads it again
    releaseIfDone(state, transfer);
    const bool mayStart = worthWaking(state);
    held.unlock();
    {
        const std::lock_guard<std::mutex> shown(display().lock);
        if (display().shownId == id) {
            display().shownId = 0;
        }
    }
    if (mayStart) {
        wakeOrFail();  // its bytes left the bound: a queued one may start
    }
    return outcome;
}

void dropTransfer(TransferId id) {
    Bookkeeping& state = books();
    std::shared_ptr<Transfer> transfer;
    bool leftOver = false;
    {
        const std::lock_guard<std::mutex> held(state.lock);
        transfer = find(state, id);
        if (transfer == nullptr) {
            return;
        }
        transfer->forgotten = true;
        for (auto at = state.queued.begin(); at != state.queued.end(); ++at) {
            if (*at == transfer) {
                state.queued.erase(at);  // never started: its files were not touched
                break;
            }
        }
        if (transfer->running) {
            transfer->stopRequested.store(true, std::memory_order_relaxed);
        }
        // An ended one's body is nobody's now; a part kept for a resume stays.
        // One still running (ended as stopped) settles its file itself.
        leftOver = transfer->ended && !transfer->running && transfer->counted &&
                   !transfer->outcome.partKept;
        releaseIfDone(state, transfer);
    }
    {
        const std::lock_guard<std::mutex> held(display().lock);
        if (display().shownId == id) {
            display().shownId = 0;
        }
    }
    if (leftOver) {
        removeIfFile(transfer->request.downloadPath);
    }
    wakeOrFail();
}

void stopAllTransfers() {
    Bookkeeping& state = books();
    // Bodies fetched ahead whole that no turn will take: nothing resumes a
    // whole body, so they would only be files left behind.
    std::vector<std::string> unused;
    {
        const std::lock_guard<std::mutex> held(state.lock);
        state.stopping = true;
        for (const std::shared_ptr<Transfer>& transfer : state.queued) {
            endWith(state, *transfer, stoppedOutcome());
        }
        state.queued.clear();
        for (const auto& [id, transfer] : state.transfers) {
            if (transfer->running) {
                transfer->stopRequested.store(true, std::memory_order_relaxed);
                if (!transfer->ended) {
                    endWith(state, *transfer, stoppedOutcome());
                }
            } else if (transfer->ended && !transfer->forgotten && !transfer->shown &&
                       !transfer->outcome.stopped) {
                if (transfer->outcome.complete) {
                    unused.push_back(transfer->request.downloadPath);
                }
                endWith(state, *transfer, stoppedOutcome());
            }
        }
    }
    wakeTransferEngine();
    for (const std::string& path : unused) {
        std::remove(path.c_str());
    }
}

TransferOutcome fetchNow(TransferRequest request) {
    return finishTransfer(queue(std::move(request), true));
}

std::string transferUrl(const std::string& name) {
    return buildSettings().baseUrl + percentEncodeName(name);
}

std::shared_ptr<Transfer> takeStartableTransfer() {
    Bookkeeping& state = books();
    const std::lock_guard<std::mutex> held(state.lock);
    return startable(state);
}

std::shared_ptr<Transfer> waitForStartableTransfer() {
    Bookkeeping& state = books();
    std::unique_lock<std::mutex> held(state.lock);
    std::shared_ptr<Transfer> next;
    state.room.wait(held, [&] { return (next = startable(state)) != nullptr; });
    return next;
}

void endTransfer(Transfer& transfer) {
    Bookkeeping& state = books();
    const std::lock_guard<std::mutex> held(state.lock);
    const std::shared_ptr<Transfer> self = find(state, transfer.id);
    transfer.running = false;
    --state.runningCount;
    if (!transfer.ended) {
        endWith(state, transfer, std::move(transfer.result));
    }
    if (state.runningCount == 0 && state.settleWaiters > 0) {
        state.ended.notify_all();
    }
    // After a stall the queued ones start whatever the bounds say.
    state.room.notify_all();
    if (self != nullptr) {
        releaseIfDone(state, self);
    }
}

void reportTransferProgress(Transfer& transfer, double totalBytes, double receivedBytes) {
    if (transfer.stopRequested.load(std::memory_order_relaxed)) {
        return;
    }
    // A continued transfer counts only the rest: the part already held is
    // added, so the bar shows the whole file.
    const auto held = static_cast<double>(transfer.heldBytes.load(std::memory_order_relaxed));
    const int percent =
        downloadPercent(totalBytes > 0.0 ? totalBytes + held : 0.0, receivedBytes + held);
    const std::lock_guard<std::mutex> locked(display().lock);
    transfer.percent = percent;
    if (display().shownId == transfer.id) {
        sendProgress(transfer, percent);
    }
}

bool settleStoppedTransfers(unsigned timeoutMs) {
    Bookkeeping& state = books();
    std::unique_lock<std::mutex> held(state.lock);
    ++state.settleWaiters;
    const bool settled = state.ended.wait_for(held, std::chrono::milliseconds(timeoutMs),
                                              [&] { return state.runningCount == 0; });
    --state.settleWaiters;
    return settled;
}

void allowTransfersAgain() {
    Bookkeeping& state = books();
    const std::lock_guard<std::mutex> held(state.lock);
    state.stopping = false;
}
