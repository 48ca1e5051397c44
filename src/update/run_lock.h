// One update at a time per game folder: an exclusive lock on a file of the updater's own there.
#pragma once

#include <cstdint>
#include <functional>

#include "formats/entry_name.h"  // RUN_LOCK_FILE: refused as a manifest entry

// An exclusive lock on RUN_LOCK_FILE, held from acquire until release (or the
// end of the process, which the system releases it at). Used by the run's
// thread only.
class RunLock {
  public:
    RunLock() = default;
    ~RunLock() { release(); }
    RunLock(const RunLock&) = delete;
    RunLock& operator=(const RunLock&) = delete;

    // Takes the lock, creating the file when missing. When another run holds
    // it, calls onWait once and waits as long as that run holds it. A lock
    // file removed by its holder meanwhile is taken again under its new
    // file. False (nothing held) when the file cannot be opened or locked.
    bool acquire(const std::function<void()>& onWait);
    // Lets the lock go and removes the lock file (in the order each platform
    // needs, see its file); nothing when none is held.
    void release();
    bool held() const { return handle_ != NO_HANDLE; }

  private:
    static constexpr std::intptr_t NO_HANDLE = -1;
    std::intptr_t handle_ = NO_HANDLE;  // the platform's descriptor or handle
};
