// The run lock on Windows beyond the shared cases (tests/update/run_lock_test.cpp): the lock
// file cannot be removed under a run that has it open.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/lock_on_thread.h"
#include "support/temp_folder.h"
#include "update/run_lock.h"

namespace {

namespace fs = std::filesystem;

TEST(RunLockWin32Test, NoOneRemovesTheLockFileOfARunThatHasItOpen) {
    TempFolder folder;
    RunLock first;
    ASSERT_TRUE(first.acquire({}));
    EXPECT_FALSE(DeleteFileA(LOCK_FILE.c_str()));
    EXPECT_TRUE(fs::is_regular_file(LOCK_FILE));

    LockOnThread second;
    second.start();
    ASSERT_TRUE(waitUntil([&] { return second.waits == 1; }));
    first.release();
    ASSERT_TRUE(waitUntil([&] { return second.acquired.load(); }));
    second.thread.join();
    EXPECT_TRUE(second.result);
    EXPECT_FALSE(DeleteFileA(LOCK_FILE.c_str()));
    EXPECT_TRUE(fs::is_regular_file(LOCK_FILE));
    second.lock.release();
    EXPECT_FALSE(fs::exists(LOCK_FILE));
}

}  // namespace
