#include "base/write_behind.h"

#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "base/file_ops.h"
#include "base/thread_start.h"

namespace {

// A batch: the thread is woken once per batch, not once per file.
constexpr std::int64_t BATCH_BYTES = std::int64_t{8} << 20;
constexpr std::size_t BATCH_FILES = 256;
// Beyond this many waiting (a disk far slower than the run), names are no
// longer noted: the run's own flush at the end writes them.
constexpr std::size_t MAX_WAITING = 16384;

struct Writer {
    std::mutex lock;
    std::condition_variable asked;
    std::vector<std::string> noted;
    std::int64_t notedBytes = 0;
    std::vector<std::string> waiting;  // handed to the thread
    bool started = false;
    bool startFailed = false;
};

// Never destroyed: its thread may be in a call while the process exits.
Writer& writer() {
    static Writer& shared = *new Writer;
    return shared;
}

void serve(void* /*argument*/) {
    Writer& state = writer();
    std::vector<std::string> batch;
    std::unique_lock<std::mutex> held(state.lock);
    for (;;) {
        state.asked.wait(held, [&] { return !state.waiting.empty(); });
        batch.swap(state.waiting);
        held.unlock();
        for (const std::string& path : batch) {
            beginWritingOut(path.c_str());
        }
        batch.clear();
        held.lock();
    }
}

}  // namespace

void writeBehind(const std::string& path, std::int64_t sizeBytes) {
    if (!canBeginWritingOut()) {
        return;
    }
    Writer& state = writer();
    const std::lock_guard<std::mutex> held(state.lock);
    if (state.startFailed || state.noted.size() + state.waiting.size() >= MAX_WAITING) {
        return;
    }
    state.noted.push_back(path);
    state.notedBytes += sizeBytes;
    if (state.notedBytes < BATCH_BYTES && state.noted.size() < BATCH_FILES) {
        return;
    }
    if (!state.started && !(state.started = startDetachedThread(serve, nullptr))) {
        state.startFailed = true;  // the run's own flush does it all, as before
        state.noted.clear();
        return;
    }
    for (std::string& name : state.noted) {
        state.waiting.push_back(std::move(name));
    }
    state.noted.clear();
    state.notedBytes = 0;
    state.asked.notify_one();
}

void forgetWriteBehind() {
    Writer& state = writer();
    const std::lock_guard<std::mutex> held(state.lock);
    state.noted.clear();
    state.notedBytes = 0;
    state.waiting.clear();
}
