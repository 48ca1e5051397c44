// The update run with the record of its check: a start after the first reads
// only the files that changed.
#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/file_stamp.h"
#include "log/daily_log.h"
#include "support/fixed_log.h"
#include "support/packed_file.h"
#include "support/served_folder.h"
#include "support/temp_folder.h"
#include "update/local_check.h"
#include "update/update_run.h"

namespace {

namespace fs = std::filesystem;

// Every file of a case was written well before its runs: none is in the racy case.
std::int64_t clockTenSecondsOn() {
    return fileClockNowNs() + 10LL * 1000000000LL;
}

// Bytes this process has read from files so far (read, pread and the like).
long long bytesReadSoFar() {
    std::ifstream io("/proc/self/io");
    std::string key;
    long long value = -1;
    while (io >> key >> value) {
        if (key == "rchar:") {
            return value;
        }
    }
    ADD_FAILURE() << "no rchar in /proc/self/io";
    return -1;
}

class RecordedCheckTest : public ServedUpdateTest {
  protected:
    void SetUp() override {
        ServedUpdateTest::SetUp();
        setCheckRecordClock(clockTenSecondsOn);
    }
    void TearDown() override {
        setCheckRecordClock(nullptr);
        ServedUpdateTest::TearDown();
    }
    // Runs the update; the bytes it read from files.
    long long run() {
        server.clearRequests();
        const long long before = bytesReadSoFar();
        runUpdate(nullptr);
        EXPECT_TRUE(dialog.ended());
        return bytesReadSoFar() - before;
    }

    const PackedFile big = packFile("data/big.pak", noiseBytes(4 << 20, 1));
    const PackedFile small = packFile("small.txt", "a small file");
};

constexpr long long BIG_BYTES = 4 << 20;

TEST_F(RecordedCheckTest, ASecondStartReadsNoFileTheRecordVouchesFor) {
    writeFile(big.name, big.plain);
    writeFile(small.name, small.plain);
    publish(big);
    publish(small);
    setManifest({big.line, small.line});

    EXPECT_GE(run(), BIG_BYTES);  // no record yet: every file read
    EXPECT_TRUE(fs::is_regular_file("update.rvk-state"));
    const auto recordTime = fs::last_write_time("update.rvk-state");

    EXPECT_LT(run(), BIG_BYTES / 4);
    EXPECT_EQ(server.requests(), std::vector<std::string>{"/updates/update.dat"});
    EXPECT_FALSE(readFile(FIXED_LOG_NAME).has_value());
    // Nothing changed: the record is not written again.
    EXPECT_EQ(fs::last_write_time("update.rvk-state"), recordTime);
}

// touch -d puts the modification time back; the change time still moved.
TEST_F(RecordedCheckTest, AFileChangedWithItsModificationTimeRestoredIsFetched) {
    writeFile(big.name, big.plain);
    publish(big);
    setManifest({big.line});
    run();

    std::string changed = big.plain;
    changed[12345] = static_cast<char>(changed[12345] ^ 1);
    const auto mtime = fs::last_write_time(big.name);
    writeFile(big.name, changed);
    fs::last_write_time(big.name, mtime);

    EXPECT_GE(run(), BIG_BYTES);
    // The old copy is there: its piece index is asked for first (none is served).
    EXPECT_EQ(server.requests(),
              (std::vector<std::string>{"/updates/update.dat", "/updates/data/big.pak.rvk-pieces",
                                        "/updates/data/big.pak"}));
    EXPECT_EQ(readFile(big.name), big.plain);
}

// A stale file is about to be replaced, or to fail to be: the record never
// vouches for it, and the next start reads it whatever its stamp.
TEST_F(RecordedCheckTest, AFileThatWasStaleIsReadAtTheNextStart) {
    writeFile(big.name, noiseBytes(4 << 20, 2));  // an older release of the same size
    publish(big);
    setManifest({big.line});
    server.setFault(big.name, ServeFault::withStatus(404));
    run();
    EXPECT_NE(readFile(big.name), big.plain);

    // The release goes back to the bytes in place.
    const PackedFile older = packFile(big.name, *readFile(big.name));
    publish(older);
    setManifest({older.line});
    server.clearFaults();
    EXPECT_GE(run(), BIG_BYTES);
    EXPECT_EQ(server.requests(), std::vector<std::string>{"/updates/update.dat"});
}

TEST_F(RecordedCheckTest, ARecordThatCannotBeWrittenIsLoggedAndTheRunEnds) {
    writeFile(small.name, small.plain);
    publish(small);
    setManifest({small.line});
    fs::create_directory("update.rvk-state.rvk-download");  // where its scratch file goes

    run();
    EXPECT_FALSE(fs::exists("update.rvk-state"));
    const auto entries = fixedLogEntries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].rfind("Unable to write update.rvk-state: cannot create", 0), 0u)
        << entries[0];
}

// Whether "temp" stood in the game folder when the last log entry was written.
bool tempAtLastEntry = false;
std::time_t clockNotingTemp() {
    tempAtLastEntry = fs::exists("temp");
    return fixedLogClock();
}

// The record is written (a flush of the file system first) after the last
// entry; a kill meanwhile must not leave the spent download in "temp", which a
// next start with every file up to date leaves alone. So "temp" is gone by the
// time the record is written: here its write fails, and is logged, with the
// clock noting what stands.
TEST_F(RecordedCheckTest, TheSpentDownloadIsGoneBeforeTheRecordIsWritten) {
    writeFile(small.name, small.plain);
    const PackedFile stale = packFile("stale.pak", noiseBytes(30000, 3));
    writeFile(stale.name, "the old file");
    publish(small);
    publish(stale);
    setManifest({small.line, stale.line});
    fs::create_directory("update.rvk-state.rvk-download");  // the record cannot be written
    setLogClock(clockNotingTemp);

    run();
    setLogClock(fixedLogClock);
    EXPECT_EQ(readFile(stale.name), stale.plain);
    const auto entries = fixedLogEntries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].rfind("Unable to write update.rvk-state", 0), 0u) << entries[0];
    EXPECT_FALSE(tempAtLastEntry) << "temp stood while the record was written";
    EXPECT_FALSE(fs::exists("temp"));
}

}  // namespace
