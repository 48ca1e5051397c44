// The run's lock on its own: a second lock waits for the first, and nothing stays behind.
#include "update/run_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string LOCK_FILE(RUN_LOCK_FILE);

// Polls until done() holds; false after timeout.
template <typename Condition>
bool waitUntil(Condition done, std::chrono::milliseconds timeout = 30s) {
    for (auto deadline = std::chrono::steady_clock::now() + timeout;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(5ms)) {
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

TEST(RunLockTest, ASecondLockWaitsForTheFirstAndNoLockFileStaysBehind) {
    TempFolder folder;
    RunLock first;
    int waitsOfFirst = 0;
    ASSERT_TRUE(first.acquire([&] { ++waitsOfFirst; }));
    EXPECT_EQ(waitsOfFirst, 0);
    EXPECT_TRUE(first.held());
    EXPECT_TRUE(fs::is_regular_file(LOCK_FILE));

    LockOnThread second;
    second.start();
    ASSERT_TRUE(waitUntil([&] { return second.waits == 1; }));
    EXPECT_FALSE(second.acquired);
    first.release();
    EXPECT_FALSE(first.held());
    ASSERT_TRUE(waitUntil([&] { return second.acquired.load(); }));
    second.thread.join();
    EXPECT_TRUE(second.result);
    EXPECT_EQ(second.waits, 1);
    EXPECT_TRUE(fs::is_regular_file(LOCK_FILE));
    second.lock.release();
    EXPECT_FALSE(fs::exists(LOCK_FILE));
}

TEST(RunLockTest, AFolderWhereNoLockFileCanBeMadeHoldsNoLock) {
    TempFolder folder;
    fs::create_directory(LOCK_FILE);  // a folder in its place
    RunLock lock;
    EXPECT_FALSE(lock.acquire({}));
    EXPECT_FALSE(lock.held());
    lock.release();
    EXPECT_TRUE(fs::is_directory(LOCK_FILE));
}

}  // namespace
