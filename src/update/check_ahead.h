// The local checks of the entries after the one in hand, made ahead of it on a few threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "update/local_check.h"
#include "update/manifest_lines.h"

// At most this many entries past the one in hand are looked at ahead, and the
// files read ahead and not yet taken hold at most this many bytes between
// them (one file more when none is held): memory and reads stay bounded
// however long the manifest.
inline constexpr std::size_t MAX_CHECKS_AHEAD = 1024;
inline constexpr std::int64_t MAX_BYTES_CHECKED_AHEAD = std::int64_t{64} << 20;

// Looks at the files of a manifest's lines ahead of the run, which takes each
// look in its turn (lookFor) and judges it there: the record of the check is
// kept by the run's thread alone, in the manifest's order. A short manifest
// is left to the run's thread; so is a file that must be read whole and is
// large (the run's own read of it is faster). Made, used and destroyed on the
// run's thread, between beginRecordedCheck and endRecordedCheck.
class CheckAhead {
  public:
    // Starts the helper threads for lines; none for a short manifest or when
    // none can be started.
    explicit CheckAhead(const ManifestLines& lines);
    ~CheckAhead();  // stops and joins the helpers
    CheckAhead(const CheckAhead&) = delete;
    CheckAhead& operator=(const CheckAhead&) = delete;

    // The look at line index's file, waited for; nullptr when the run is to
    // check it itself (no helpers, a big file, a line without a name and
    // size). Every line in increasing order: the helpers go on past the lines
    // taken, and the look stays valid until the next call.
    const LocalLook* lookFor(std::size_t index);
    // Whether the look at a later line's file is there (look: as lookFor
    // gives it); never waits.
    bool readyLook(std::size_t index, const LocalLook*& look) const;
    // Whether a file was put in place since the look at line index was taken
    // (by lookFor or readyLook): it is to be looked at again (localLookHolds)
    // before it is taken.
    bool placedSinceLook(std::size_t index) const;
    // The run put a file in place.
    void notePlaced() { placed_.fetch_add(1, std::memory_order_release); }

  private:
    struct Slot {
        std::atomic<std::size_t> readyIndex{SIZE_MAX};  // the line whose look this holds
        bool looked = false;                            // false: left to the run
        LocalLook look;
        unsigned placedBefore = 0;
        std::int64_t bytesRead = 0;
    };
    void work();
    bool claim(std::size_t& index);
    void wakeHelpers();
    void lookAt(std::size_t index, Slot& slot, unsigned char* buffer);
    Slot& slotOf(std::size_t index) { return slots_[index % MAX_CHECKS_AHEAD]; }
    const Slot& slotOf(std::size_t index) const { return slots_[index % MAX_CHECKS_AHEAD]; }

    const ManifestLines& lines_;
    std::unique_ptr<Slot[]> slots_;
    std::vector<std::thread> helpers_;
    std::mutex lock_;
    std::condition_variable room_;             // taken_ moved, or ending_
    std::condition_variable ready_;            // a slot became ready
    std::size_t next_ = 0;                     // the next line to claim, under lock_
    std::atomic<std::size_t> taken_{0};        // the run's line: every one before it is taken
    std::atomic<std::int64_t> bytesAhead_{0};  // read ahead and not yet taken
    std::atomic<unsigned> helpersWaiting_{0};
    std::atomic<bool> runWaiting_{false};
    std::atomic<unsigned> placed_{0};
    bool ending_ = false;  // under lock_
};
