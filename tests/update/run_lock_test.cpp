// The run's lock on its own: a second lock waits for the first, and nothing stays behind.
// Built for Linux and for Windows alike.
#include "update/run_lock.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/lock_on_thread.h"
#include "support/temp_folder.h"

namespace {

namespace fs = std::filesystem;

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
    // On Windows the waiter has the file open: the holder's removal leaves it in place.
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
