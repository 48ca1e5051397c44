// The run lock seen from a test: a lock taken on a thread of its own, and a bounded wait for a
// condition.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "update/run_lock.h"

inline const std::string LOCK_FILE(RUN_LOCK_FILE);

// Polls until done() holds; false after timeout.
template <typename Condition>
bool waitUntil(Condition done, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    for (auto deadline = std::chrono::steady_clock::now() + timeout;
         std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
        if (done()) {
            return true;
        }
    }
    return done();
}

// A RunLock taken on a thread of its own, so the test can watch it wait.
struct LockOnThread {
    RunLock lock;
    std::atomic<int> waits{0};
    std::atomic<bool> acquired{false};
    std::atomic<bool> result{false};
    std::thread thread;

    void start() {
        thread = std::thread([this] {
            result = lock.acquire([this] { ++waits; });
            acquired = true;
        });
    }
    ~LockOnThread() {
        if (thread.joinable()) {
            thread.join();
        }
    }
};
