#include "base/background_flush.h"

#include <condition_variable>
#include <mutex>

#include "base/file_ops.h"
#include "base/thread_start.h"

namespace {

struct Flusher {
    std::mutex lock;
    std::condition_variable asked;
    std::int64_t noted = 0;
    bool started = false;
    bool wanted = false;
    bool running = false;
};

// Never destroyed: its thread may be in a flush while the process exits.
Flusher& flusher() {
    static Flusher& shared = *new Flusher;
    return shared;
}

void serve(void* /*argument*/) {
    Flusher& state = flusher();
    std::unique_lock<std::mutex> held(state.lock);
    for (;;) {
        state.asked.wait(held, [&] { return state.wanted; });
        state.wanted = false;
        state.running = true;
        held.unlock();
        flushFileSystemOf(".");
        held.lock();
        state.running = false;
    }
}

}  // namespace

void noteWrittenForFlush(std::int64_t bytes) {
    Flusher& state = flusher();
    const std::lock_guard<std::mutex> held(state.lock);
    state.noted += bytes;
    if (state.noted < BACKGROUND_FLUSH_BYTES || state.running || state.wanted) {
        return;
    }
    // Without a thread the run's own flush does it all, as before.
    if (!state.started && !(state.started = startDetachedThread(serve, nullptr))) {
        return;
    }
    state.noted = 0;
    state.wanted = true;
    state.asked.notify_one();
}
