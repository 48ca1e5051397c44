// The helpers claim lines in order, within MAX_CHECKS_AHEAD of the run, and
// publish each look in a slot of a ring of that many, marked with its line
// (release); the run reads a slot once it carries the line it waits for
// (acquire). Waits on either side are the classic pair: the waiter announces
// itself (helpersWaiting_, runWaiting_) before it tests again under the lock,
// the other side changes its value before it reads the announcement, both
// sequentially consistent, so one of the two always sees the other.
#include "update/check_ahead.h"

#include <algorithm>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>

#include "formats/entry_name.h"

namespace {

// A short manifest is checked faster than threads start.
constexpr std::size_t MIN_LINES_FOR_HELPERS = 64;
constexpr unsigned MAX_HELPERS = 4;
constexpr std::size_t READ_BUFFER_BYTES = std::size_t{1} << 20;
// From here on a file is read in several ranges at once by the run's own
// check (file_digest.cpp): faster than one helper reads it.
constexpr std::int64_t HELPER_READ_LIMIT_BYTES = std::int64_t{16} << 20;
// Helpers that ran a full window ahead wait until this many lines are free
// again, and are woken once for them: waking every helper at each line the
// run took cost the run's thread more than the checks did.
constexpr std::size_t ROOM_BATCH = 64;
static_assert(MAX_CHECKS_AHEAD % ROOM_BATCH == 0 && ROOM_BATCH > 0);

struct AlignedBuffer {
    unsigned char* bytes = static_cast<unsigned char*>(
        ::operator new (READ_BUFFER_BYTES, std::align_val_t{4096}, std::nothrow));
    ~AlignedBuffer() { ::operator delete (bytes, std::align_val_t{4096}); }
};

// Fields 0 to 3 of a line, as splitManifestLine cuts them; false for a line
// of fewer.
bool lineFields(std::string_view line, std::string_view (&fields)[4]) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        const std::size_t comma = line.find(',', start);
        if (comma == std::string_view::npos) {
            fields[i] = line.substr(start);
            return i == 3;
        }
        fields[i] = line.substr(start, comma - start);
        start = comma + 1;
    }
    return true;
}

}  // namespace

CheckAhead::CheckAhead(const ManifestLines& lines) : lines_(lines) {
    if (lines.size() < MIN_LINES_FOR_HELPERS) {
        return;
    }
    slots_.reset(new (std::nothrow) Slot[MAX_CHECKS_AHEAD]);
    if (slots_ == nullptr) {
        return;
    }
    const unsigned helpers = std::clamp(std::thread::hardware_concurrency(), 1u, MAX_HELPERS);
    try {
        for (unsigned i = 0; i < helpers; ++i) {
            helpers_.emplace_back([this] { work(); });
        }
    } catch (...) {
        // Fewer helpers, or none: the run checks what they do not.
    }
}

CheckAhead::~CheckAhead() {
    {
        const std::lock_guard<std::mutex> held(lock_);
        ending_ = true;
    }
    room_.notify_all();
    for (std::thread& helper : helpers_) {
        helper.join();
    }
}

bool CheckAhead::claim(std::size_t& index) {
    std::unique_lock<std::mutex> held(lock_);
    for (;;) {
        if (ending_ || next_ >= lines_.size()) {
            return false;
        }
        if (next_ < taken_.load() + MAX_CHECKS_AHEAD) {
            index = next_++;
            return true;
        }
        helpersWaiting_.fetch_add(1);
        while (!ending_ && next_ + ROOM_BATCH > taken_.load() + MAX_CHECKS_AHEAD) {
            room_.wait(held);
        }
        helpersWaiting_.fetch_sub(1);
    }
}

void CheckAhead::lookAt(std::size_t index, Slot& slot, unsigned char* buffer) {
    slot.looked = false;
    slot.bytesRead = 0;
    slot.placedBefore = placed_.load(std::memory_order_acquire);
    std::string_view fields[4];
    const std::string_view line = lines_.text(index);
    if (lines_.cut(index) || !lineFields(line, fields) || fields[0].empty() ||
        entryNameRefusal(fields[0]) != nullptr) {
        return;  // the run refuses it, or checks nothing
    }
    const std::string name(fields[0]);
    const std::int64_t expectedBytes = parseManifestLength(std::string(fields[2]));
    const auto expectedCrc =
        static_cast<std::uint32_t>(parseManifestNumber(std::string(fields[3])));
    if (lookAtLocalFile(name, expectedBytes, expectedCrc, slot.look)) {
        slot.looked = true;
        return;
    }
    if (expectedBytes >= HELPER_READ_LIMIT_BYTES || buffer == nullptr) {
        return;
    }
    // Within the bound of bytes read ahead; the run's next line always goes.
    {
        std::unique_lock<std::mutex> held(lock_);
        auto mayRead = [&] {
            const std::int64_t ahead = bytesAhead_.load();
            return ending_ || ahead == 0 || ahead + expectedBytes <= MAX_BYTES_CHECKED_AHEAD ||
                   index <= taken_.load();
        };
        while (!mayRead()) {
            helpersWaiting_.fetch_add(1);
            if (!mayRead()) {
                room_.wait(held);
            }
            helpersWaiting_.fetch_sub(1);
        }
        if (ending_) {
            return;
        }
    }
    bytesAhead_.fetch_add(expectedBytes);
    slot.bytesRead = expectedBytes;
    readLocalFile(name, expectedBytes, expectedCrc, buffer, READ_BUFFER_BYTES, slot.look);
    slot.looked = true;
}

void CheckAhead::work() {
    const AlignedBuffer buffer;
    std::size_t index = 0;
    while (claim(index)) {
        Slot& slot = slotOf(index);
        lookAt(index, slot, buffer.bytes);
        slot.readyIndex.store(index);
        if (runWaiting_.load()) {
            { const std::lock_guard<std::mutex> held(lock_); }
            ready_.notify_one();
        }
    }
}

const LocalLook* CheckAhead::lookFor(std::size_t index) {
    if (helpers_.empty()) {
        return nullptr;
    }
    // The lines before index are done with; index itself is the run's next,
    // whatever the bound of bytes, and its slot stays until the next call.
    taken_.store(index);
    Slot& slot = slotOf(index);
    const bool ready = slot.readyIndex.load(std::memory_order_acquire) == index;
    // The helper holding this line may wait for the bound of bytes, which the
    // run's next line passes: it is woken before the run waits for it.
    if (index % ROOM_BATCH == 0 || !ready) {
        wakeHelpers();
    }
    if (!ready) {
        std::unique_lock<std::mutex> held(lock_);
        runWaiting_.store(true);
        ready_.wait(held, [&] { return slot.readyIndex.load() == index; });
        runWaiting_.store(false);
    }
    if (slot.bytesRead > 0) {
        bytesAhead_.fetch_sub(slot.bytesRead);
        slot.bytesRead = 0;
        wakeHelpers();
    }
    return slot.looked ? &slot.look : nullptr;
}

void CheckAhead::wakeHelpers() {
    if (helpersWaiting_.load() > 0) {
        { const std::lock_guard<std::mutex> held(lock_); }
        room_.notify_all();
    }
}

bool CheckAhead::readyLook(std::size_t index, const LocalLook*& look) const {
    look = nullptr;
    if (helpers_.empty() || index >= taken_.load(std::memory_order_relaxed) + MAX_CHECKS_AHEAD) {
        return false;
    }
    const Slot& slot = slotOf(index);
    if (slot.readyIndex.load(std::memory_order_acquire) != index) {
        return false;
    }
    look = slot.looked ? &slot.look : nullptr;
    return true;
}

bool CheckAhead::placedSinceLook(std::size_t index) const {
    return slotOf(index).placedBefore != placed_.load(std::memory_order_acquire);
}
