// One run at a time per game folder: the race of removing the lock file, a run that waits for
// the lock, and two updater processes started at once.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/thread_start.h"
#include "support/fixed_log.h"
#include "support/lock_on_thread.h"
#include "support/packed_file.h"
#include "support/served_folder.h"
#include "support/temp_folder.h"
#include "support/test_http_server.h"
#include "support/update_child.h"
#include "update/run_lock.h"
#include "update/update_run.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The race of removing a lock file: a waiter wakes up holding the lock of a
// file that no name leads to any more, while a third run has made a new one.
TEST(RunLockRaceTest, AWaiterWhoseLockFileWasReplacedTakesTheNewOne) {
    TempFolder folder;
    // The first run, holding the old file.
    int old = ::open(LOCK_FILE.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(old, 0);
    ASSERT_EQ(::flock(old, LOCK_EX), 0);

    LockOnThread waiter;
    waiter.start();
    ASSERT_TRUE(waitUntil([&] { return waiter.waits == 1; }));

    // The first run removes its file; a third run makes a new one and locks it
    // before the waiter wakes up.
    ASSERT_EQ(::unlink(LOCK_FILE.c_str()), 0);
    RunLock third;
    ASSERT_TRUE(third.acquire({}));
    ::close(old);

    // The waiter must not count the old file's lock; a fixed wait, as only the
    // absence of a wrong lock can be shown.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(waiter.acquired) << "two runs would hold the folder at once";
    third.release();
    ASSERT_TRUE(waitUntil([&] { return waiter.acquired.load(); }));
    waiter.thread.join();
    EXPECT_TRUE(waiter.result);
    EXPECT_EQ(waiter.waits, 1);
    EXPECT_TRUE(fs::is_regular_file(LOCK_FILE));
    waiter.lock.release();
    EXPECT_FALSE(fs::exists(LOCK_FILE));
}

class LockedRunTest : public ServedFolderTest {};

TEST_F(LockedRunTest, ARunWaitsForTheLockBeforeItTouchesAnythingThenUpdatesAsUsual) {
    PackedFile a = packFile("a.pak", noiseBytes(5000, 1));
    server.setFile(a.name, a.compressed);
    server.setFile("update.dat", a.line + "\n");
    writeFile("update.dat", "the manifest of the other run\n");
    writeFile(a.name, "old a");

    RunLock other;
    ASSERT_TRUE(other.acquire({}));
    ASSERT_TRUE(startDetachedThread(runUpdate, nullptr));
    ASSERT_TRUE(waitUntil([&] {
        auto texts = dialog.statusTexts();
        return std::find(texts.begin(), texts.end(), "Waiting for another update") != texts.end();
    }));
    // While it waits, nothing of the other run's is touched.
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(readFile("update.dat"), "the manifest of the other run\n");
    EXPECT_FALSE(dialog.ended());

    other.release();
    ASSERT_TRUE(waitUntil([&] { return dialog.ended(); }));
    EXPECT_EQ(readFile(a.name), a.plain);
    EXPECT_FALSE(readFile(FIXED_LOG_NAME).has_value());
    EXPECT_EQ(listFiles(), (std::vector<std::string>{"a.pak", "update.dat"}));
}

// The exit code, or -1 after a signal or 120 s (the child is then killed).
int waitForExit(pid_t child) {
    int status = 0;
    if (!waitUntil([&] { return ::waitpid(child, &status, WNOHANG) == child; }, 120s)) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A double click: two updaters in one folder at once. Without the lock they
// share "temp" and the scratch names, and files end up holding each other's bytes.
TEST(TwoUpdatersTest, StartedAtOnceTheyLeaveEveryFileOldOrNewAndFetchItOnce) {
    TempFolder folder;
    TestHttpServer server;
    constexpr int FILES = 600;
    std::vector<PackedFile> files;
    std::string manifest;
    for (int i = 0; i < FILES; ++i) {
        files.push_back(packFile("data/f" + std::to_string(i) + ".dat",
                                 noiseBytes(200 + static_cast<std::size_t>(i) * 7, i)));
        server.setFile(files.back().name, files.back().compressed);
        writeFile(files.back().name, "old " + std::to_string(i));
        manifest += files.back().line + "\n";
    }
    server.setFile("update.dat", manifest);

    pid_t first = startUpdateChild(folder.path(), server.baseUrl());
    pid_t second = startUpdateChild(folder.path(), server.baseUrl());
    ASSERT_GT(first, 0);
    ASSERT_GT(second, 0);
    EXPECT_EQ(waitForExit(first), 0);
    EXPECT_EQ(waitForExit(second), 0);

    for (int i = 0; i < FILES; ++i) {
        auto content = readFile(files[i].name);
        ASSERT_TRUE(!content || *content == files[i].plain ||
                    *content == "old " + std::to_string(i))
            << files[i].name << " holds other bytes";
        EXPECT_EQ(content, files[i].plain) << files[i].name;
    }
    // One run updated everything; the other found it up to date.
    auto requests = server.requests();
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "/updates/update.dat"), 2);
    EXPECT_EQ(requests.size(), static_cast<std::size_t>(FILES + 2));
    // The second run found every file up to date and recorded it.
    std::vector<std::string> expected = {"update.dat", "update.rvk-state"};
    for (const PackedFile& file : files) {
        expected.push_back(file.name);
    }
    std::sort(expected.begin(), expected.end());
    std::vector<std::string> present = listFiles();
    EXPECT_EQ(present, expected) << "no lock file, no temp, no scratch file, no log entry";
}

}  // namespace
