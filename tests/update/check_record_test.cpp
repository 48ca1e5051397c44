#include "update/check_record.h"

#include <gtest/gtest.h>
#include <zlib.h>
#ifndef _WIN32
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <filesystem>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <thread>

#include "base/file_stamp.h"
#include "support/temp_folder.h"
#include "support/test_deadline.h"

namespace {

namespace fs = std::filesystem;

constexpr std::int64_t SECOND = 1000000000LL;
constexpr std::int64_t DAY = 86400 * SECOND;
constexpr std::int64_t GRANULARITY = 2 * SECOND;
const std::string RECORD = "update.rvk-state";
// Never the CRC-32 of the tests' bytes: a check that shows it took it unread.
constexpr std::uint32_t RECORDED_CRC = 0x12345678u;

CheckRecordSettings settingsOf(const std::string& buildId = "test build") {
    return CheckRecordSettings{buildId, 7 * DAY, GRANULARITY, 1000, 64 * 1024};
}

FileStamp stampOf(const std::string& name) {
    FileStamp stamp;
    EXPECT_TRUE(stampOfPath(name.c_str(), stamp)) << name;
    return stamp;
}

// A record taken at takenNs that vouches for each name with its stamp as given.
void saveRecord(std::int64_t takenNs, const std::vector<std::pair<std::string, FileStamp>>& files,
                const std::string& buildId = "test build") {
    CheckRecord record(settingsOf(buildId));
    record.load(RECORD, takenNs);
    for (const auto& [name, stamp] : files) {
        record.keep(name, stamp, RECORDED_CRC, false);
    }
    std::string error;
    ASSERT_TRUE(record.save(RECORD, error)) << error;
}

// Whether a run at nowNs takes the CRC-32 of name from the record.
bool trustedAt(std::int64_t nowNs, const std::string& name) {
    CheckRecord record(settingsOf());
    record.load(RECORD, nowNs);
    FileStamp stamp;
    std::uint32_t crc = 0;
    if (!stampOfPath(name.c_str(), stamp) || !record.trustedCrc(name, stamp, crc)) {
        return false;
    }
    EXPECT_EQ(crc, RECORDED_CRC);
    return true;
}

// Until the clock is well past the file's last change, so that a change now
// gets another time even from a clock that ticks coarsely.
void waitPastChangeOf(const std::string& name) {
    const FileStamp stamp = stampOf(name);
    const std::int64_t past = std::max(stamp.changedNs, stamp.modifiedNs) + 50000000;
    Deadline deadline(5000);
    while (fileClockNowNs() <= past && !deadline.passed()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

struct FieldCase {
    const char* name;
    std::function<void(FileStamp&)> recordedAs;  // how the record differs from the file
    std::function<void()> changeFile;            // what happens to the file after the record
    bool trusted;
};
void PrintTo(const FieldCase& c, std::ostream* os) {
    *os << c.name;
}

class EveryFieldTest : public ::testing::TestWithParam<FieldCase> {};

const std::string BYTES = "sixteen bytes!!\n";
const std::string OTHER = "sixteen bytez!!\n";

TEST_P(EveryFieldTest, ThatChangesForcesARead) {
    TempFolder dir;
    writeFile("f", BYTES);
    FileStamp recorded = stampOf("f");
    if (GetParam().recordedAs) {
        GetParam().recordedAs(recorded);
    }
    // Taken well after the file's last change: not the racy case.
    const std::int64_t taken = fileClockNowNs() + 10 * SECOND;
    saveRecord(taken, {{"f", recorded}});
    if (GetParam().changeFile) {
        waitPastChangeOf("f");
        GetParam().changeFile();
    }
    EXPECT_EQ(trustedAt(taken + SECOND, "f"), GetParam().trusted);
}

INSTANTIATE_TEST_SUITE_P(
    Record, EveryFieldTest,
    ::testing::Values(
        FieldCase{"NothingChanged", nullptr, nullptr, true},
        FieldCase{"RecordedSize", [](FileStamp& s) { s.sizeBytes += 1; }, nullptr, false},
        FieldCase{"RecordedModificationTime", [](FileStamp& s) { s.modifiedNs += 1; }, nullptr,
                  false},
        FieldCase{"RecordedChangeTime", [](FileStamp& s) { s.changedNs += 1; }, nullptr, false},
        FieldCase{"RecordedDevice", [](FileStamp& s) { s.device += 1; }, nullptr, false},
        FieldCase{"RecordedFileIndex", [](FileStamp& s) { s.fileIndex += 1; }, nullptr, false},
        FieldCase{"NoChangeTimeKept", [](FileStamp& s) { s.changedNs = 0; },
                  nullptr, false},
        FieldCase{"BytesAppended", nullptr, [] { writeFile("f", BYTES + "more"); }, false},
        // touch -d: the bytes change, the size and the modification time are put back.
        FieldCase{"RewrittenWithItsModificationTimeRestored", nullptr,
                  [] {
                      const auto mtime = fs::last_write_time("f");
                      writeFile("f", OTHER);
                      fs::last_write_time("f", mtime);
                  },
                  false},
        // chmod moves the change time alone.
        FieldCase{"PermissionsChanged", nullptr,
                  [] {
                      fs::permissions("f", fs::perms::owner_write, fs::perm_options::remove);
                      fs::permissions("f", fs::perms::owner_write, fs::perm_options::add);
                  },
                  false},
        // Another file with the same size, bytes and times: only its identity tells.
        FieldCase{"ReplacedByACopyWithTheSameTimes", nullptr,
                  [] {
                      fs::copy_file("f", "f.copy");
                      fs::last_write_time("f.copy", fs::last_write_time("f"));
                      fs::rename("f.copy", "f");
                  },
                  false}),
    [](const auto& info) { return std::string(info.param.name); });

// A record taken within the granularity of the file's last change could miss
// a change made in the same tick: the file is read.
TEST(CheckRecordTest, AFileChangedWithinTheGranularityOfTheRecordIsRead) {
    TempFolder dir;
    writeFile("f", BYTES);
    const FileStamp stamp = stampOf("f");
    const std::int64_t lastChange = std::max(stamp.changedNs, stamp.modifiedNs);
    struct Case {
        std::int64_t takenNs;
        bool trusted;
    };
    for (const Case& c : {Case{lastChange, false}, Case{lastChange + SECOND / 1000, false},
                          Case{lastChange + GRANULARITY, false},
                          Case{lastChange + GRANULARITY + 1, true}}) {
        saveRecord(c.takenNs, {{"f", stamp}});
        EXPECT_EQ(trustedAt(c.takenNs + 60 * SECOND, "f"), c.trusted)
            << "taken " << c.takenNs - lastChange << " ns after the file's last change";
    }
}

// The bytes of a record of one file, taken at 1000 s.
std::string oneFileRecord() {
    TempFolder dir;
    FileStamp stamp{16, 100 * SECOND, 100 * SECOND, 1, 2};
    saveRecord(1000 * SECOND, {{"f", stamp}});
    return readFile(RECORD).value_or("");
}

RecordState stateOfRecord(const std::string& bytes, std::int64_t nowNs,
                          const std::string& buildId = "test build") {
    writeFile(RECORD, bytes);
    CheckRecord record(settingsOf(buildId));
    return record.load(RECORD, nowNs);
}

std::string withChecksum(std::string bytes) {
    bytes.resize(bytes.size() - 4);
    std::uint32_t crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
    for (int shift = 0; shift < 32; shift += 8) {
        bytes.push_back(static_cast<char>((crc >> shift) & 0xFF));
    }
    return bytes;
}

TEST(CheckRecordTest, ARecordThatCannotBeTrustedIsNotUsed) {
    const std::string good = oneFileRecord();
    ASSERT_GT(good.size(), 40u);
    TempFolder dir;
    const std::int64_t now = 1001 * SECOND;
    EXPECT_EQ(stateOfRecord(good, now), RecordState::USED);

    {
        CheckRecord record(settingsOf());
        EXPECT_EQ(record.load("absent", now), RecordState::MISSING);
        fs::create_directory("folder");
        EXPECT_EQ(record.load("folder", now), RecordState::MISSING);
    }
    EXPECT_EQ(stateOfRecord(good, now, "another build"), RecordState::OTHER_BUILD);
    std::string otherFormat = good;
    otherFormat[8] = static_cast<char>(CHECK_RECORD_FORMAT + 1);
    EXPECT_EQ(stateOfRecord(withChecksum(otherFormat), now), RecordState::OTHER_BUILD);

    // Every byte flipped, every length cut short: damaged, never used.
    for (std::size_t at = 0; at < good.size(); ++at) {
        std::string flipped = good;
        flipped[at] = static_cast<char>(flipped[at] ^ 0x5A);
        EXPECT_EQ(stateOfRecord(flipped, now), RecordState::DAMAGED) << "byte " << at;
    }
    for (std::size_t length = 0; length < good.size(); ++length) {
        EXPECT_EQ(stateOfRecord(good.substr(0, length), now), RecordState::DAMAGED)
            << length << " bytes";
    }
    EXPECT_EQ(stateOfRecord(good + std::string(1, '\0'), now), RecordState::DAMAGED);
    // Past the bound of a record (a whole manifest of entries) it is not even read.
    EXPECT_EQ(stateOfRecord(std::string(1 << 20, 'x'), now), RecordState::DAMAGED);

    // The full read of every file is due after 7 days, and when the clock went back.
    EXPECT_EQ(stateOfRecord(good, 1000 * SECOND + 7 * DAY - 1), RecordState::USED);
    EXPECT_EQ(stateOfRecord(good, 1000 * SECOND + 7 * DAY), RecordState::FULL_CHECK_DUE);
    EXPECT_EQ(stateOfRecord(good, 1000 * SECOND - 1), RecordState::FULL_CHECK_DUE);
}

TEST(CheckRecordTest, AFileCarriedUnreadKeepsTheDayOfItsLastRead) {
    TempFolder dir;
    std::string error;
    const FileStamp a{1, SECOND, SECOND, 1, 1};
    const FileStamp b{2, SECOND, SECOND, 1, 2};
    saveRecord(100 * SECOND, {{"a", a}});
    std::uint32_t crc = 0;
    {
        // Three days on: a is carried unread, b is read; the record changed and is written.
        CheckRecord record(settingsOf());
        ASSERT_EQ(record.load(RECORD, 100 * SECOND + 3 * DAY), RecordState::USED);
        ASSERT_TRUE(record.trustedCrc("a", a, crc));
        record.keep("a", a, crc, true);
        record.keep("b", b, 7, false);
        EXPECT_TRUE(record.changed());
        ASSERT_TRUE(record.save(RECORD, error)) << error;
    }
    // Seven days after a's last read every file is read again.
    {
        CheckRecord record(settingsOf());
        EXPECT_EQ(record.load(RECORD, 100 * SECOND + 7 * DAY), RecordState::FULL_CHECK_DUE);
    }
    // A run that read every file starts the seven days again.
    {
        CheckRecord record(settingsOf());
        record.load(RECORD, 100 * SECOND + 7 * DAY);
        record.keep("a", a, crc, false);
        ASSERT_TRUE(record.save(RECORD, error)) << error;
        EXPECT_EQ(record.load(RECORD, 100 * SECOND + 13 * DAY), RecordState::USED);
    }
}

TEST(CheckRecordTest, TheNextRecordHoldsWhatMatchedAndNothingElse) {
    TempFolder dir;
    std::string error;
    const FileStamp stamp{1, SECOND, SECOND, 1, 1};
    {
        CheckRecord record(settingsOf());
        record.load(RECORD, 100 * SECOND);
        record.keep("kept", stamp, 1, false);
        record.keep("stale", stamp, 2, false);  // a manifest naming it twice: matched,
        record.drop("stale");                   // then stale
        record.keep("twice", stamp, 3, false);
        record.keep("twice", stamp, 3, false);
        record.drop("never kept");
        ASSERT_TRUE(record.save(RECORD, error)) << error;
    }
    CheckRecord record(settingsOf());
    ASSERT_EQ(record.load(RECORD, 200 * SECOND), RecordState::USED);
    std::uint32_t crc = 0;
    EXPECT_TRUE(record.trustedCrc("kept", stamp, crc));
    EXPECT_EQ(crc, 1u);
    EXPECT_FALSE(record.trustedCrc("stale", stamp, crc));
    EXPECT_FALSE(record.trustedCrc("twice", stamp, crc));
    EXPECT_FALSE(record.trustedCrc("never kept", stamp, crc));

    // Every file carried unread: nothing to write.
    ASSERT_TRUE(record.trustedCrc("kept", stamp, crc));
    record.keep("kept", stamp, crc, true);
    EXPECT_FALSE(record.changed());
    // A file of the record that this run did not find up to date: written again.
    CheckRecord another(settingsOf());
    another.load(RECORD, 200 * SECOND);
    another.drop("kept");
    EXPECT_TRUE(another.changed());
    // ...and with nothing left to vouch for, the record goes.
    ASSERT_TRUE(another.save(RECORD, error)) << error;
    EXPECT_FALSE(fs::exists(RECORD));
}

#ifndef _WIN32
// A record is replaced by one rename: killed at any moment while writing it,
// the process leaves the old record or the new one whole.
TEST(CheckRecordTest, AKillWhileTheRecordIsWrittenLeavesItWholeOrIgnored) {
    TempFolder dir;
    const FileStamp stamp{1, SECOND, SECOND, 1, 1};
    std::vector<std::pair<std::string, FileStamp>> many;
    for (int i = 0; i < 300; ++i) {
        many.emplace_back("file" + std::to_string(1000 + i), stamp);
    }
    std::mt19937 random(7);
    for (int round = 0; round < 20; ++round) {
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(ready[0]);
            for (bool told = false;; told = true) {
                saveRecord(100 * SECOND, {{"one", stamp}});
                saveRecord(100 * SECOND, many);
                if (!told && ::write(ready[1], "x", 1) != 1) {
                    ::_exit(1);
                }
            }
        }
        ::close(ready[1]);
        pollfd wait{ready[0], POLLIN, 0};
        ASSERT_EQ(::poll(&wait, 1, scaledMs(10000).count()), 1);
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ::close(ready[0]);

        CheckRecord record(settingsOf());
        ASSERT_EQ(record.load(RECORD, 200 * SECOND), RecordState::USED) << "round " << round;
        std::uint32_t crc = 0;
        const bool one = record.trustedCrc("one", stamp, crc);
        const bool all = record.trustedCrc("file1000", stamp, crc) &&
                         record.trustedCrc("file1299", stamp, crc);
        EXPECT_NE(one, all) << "round " << round;
    }
}
#endif

}  // namespace
