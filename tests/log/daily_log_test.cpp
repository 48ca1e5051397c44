#include "log/daily_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>

#include "support/scratch_dir.h"

namespace {

std::time_t fakeNow = 0;
std::time_t readFakeClock() {
    return fakeNow;
}

constexpr std::time_t MARCH_5_2024_140709_UTC = 1709647629;
constexpr std::time_t MARCH_5_2024_235959_UTC = 1709683199;

class DailyLogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
        setLogClock(readFakeClock);
    }
    void TearDown() override { setLogClock(nullptr); }

    ScratchDir dir{true};
};

TEST_F(DailyLogTest, EntryIsCrLfTimestampSeparatorAndMessageToTheByte) {
    fakeNow = MARCH_5_2024_140709_UTC;
    logMessage("Unable to open update.dat");
    EXPECT_EQ(ScratchDir::read("2024-Mar-05.log"),
              "\r\n2024-Mar-05.14.07.09 - Unable to open update.dat");
}

TEST_F(DailyLogTest, EntriesOfOneDayAppendInCallOrder) {
    fakeNow = MARCH_5_2024_140709_UTC;
    logMessage("Invalid Pre-Decompression Size:  Error updating a.pak");
    logMessage("Invalid Post-Decompression Size:  Error updating b.pak");
    EXPECT_EQ(ScratchDir::read("2024-Mar-05.log"),
              "\r\n2024-Mar-05.14.07.09 - Invalid Pre-Decompression Size:  Error updating a.pak"
              "\r\n2024-Mar-05.14.07.09 - Invalid Post-Decompression Size:  Error updating b.pak");
}

TEST_F(DailyLogTest, CallAfterMidnightWritesTheNewDaysFile) {
    fakeNow = MARCH_5_2024_235959_UTC;
    logMessage("before");
    fakeNow = MARCH_5_2024_235959_UTC + 1;
    logMessage("after");
    EXPECT_EQ(ScratchDir::read("2024-Mar-05.log"), "\r\n2024-Mar-05.23.59.59 - before");
    EXPECT_EQ(ScratchDir::read("2024-Mar-06.log"), "\r\n2024-Mar-06.00.00.00 - after");
}

TEST_F(DailyLogTest, EmptyMessageEndsWithTheSeparator) {
    fakeNow = MARCH_5_2024_140709_UTC;
    logMessage("");
    EXPECT_EQ(ScratchDir::read("2024-Mar-05.log"), "\r\n2024-Mar-05.14.07.09 - ");
}

TEST_F(DailyLogTest, MessageIsWrittenByteForByte) {
    fakeNow = MARCH_5_2024_140709_UTC;
    const std::string message("a\0b\r\n\xff%s%n", 10);
    logMessage(message);
    EXPECT_EQ(ScratchDir::read("2024-Mar-05.log"), "\r\n2024-Mar-05.14.07.09 - " + message);
}

TEST_F(DailyLogTest, UnopenableFileLosesTheEntryAndLaterDaysStillWork) {
    fakeNow = MARCH_5_2024_140709_UTC;
    ASSERT_EQ(::mkdir("2024-Mar-05.log", 0755), 0);
    logMessage("lost");
    EXPECT_TRUE(std::filesystem::is_directory("2024-Mar-05.log"));
    fakeNow += 24 * 60 * 60;
    logMessage("kept");
    EXPECT_EQ(ScratchDir::read("2024-Mar-06.log"), "\r\n2024-Mar-06.14.07.09 - kept");
}

TEST_F(DailyLogTest, UsesTheLocalTimeZone) {
    setenv("TZ", "JST-9", 1);  // UTC+9, no daylight saving
    tzset();
    fakeNow = MARCH_5_2024_140709_UTC;
    logMessage("x");
    EXPECT_EQ(ScratchDir::read("2024-Mar-05.log"), "\r\n2024-Mar-05.23.07.09 - x");
}

struct MonthCase {
    int month;  // 1..12
    const char* fileName;
};

void PrintTo(const MonthCase& c, std::ostream* os) {
    *os << c.fileName;
}

class DailyLogMonthTest : public DailyLogTest, public ::testing::WithParamInterface<MonthCase> {};

// The names come from a fixed table: they stay English whatever locale is set.
TEST_P(DailyLogMonthTest, MonthNameIsEnglishInEveryLocale) {
    std::tm date{};
    date.tm_year = 2031 - 1900;
    date.tm_mon = GetParam().month - 1;
    date.tm_mday = 9;
    date.tm_hour = 1;
    fakeNow = timegm(&date);
    for (const char* locale : {"de_DE.UTF-8", "fr_FR.UTF-8", "ja_JP.UTF-8", "C.UTF-8"}) {
        if (std::setlocale(LC_ALL, locale) != nullptr) {
            break;
        }
    }
    logMessage("m");
    std::setlocale(LC_ALL, "C");
    std::string prefix = std::string(GetParam().fileName, 11);
    EXPECT_EQ(ScratchDir::read(std::string(GetParam().fileName)),
              "\r\n" + prefix + ".01.00.00 - m");
}

INSTANTIATE_TEST_SUITE_P(
    AllMonths, DailyLogMonthTest,
    ::testing::Values(MonthCase{1, "2031-Jan-09.log"}, MonthCase{2, "2031-Feb-09.log"},
                      MonthCase{3, "2031-Mar-09.log"}, MonthCase{4, "2031-Apr-09.log"},
                      MonthCase{5, "2031-May-09.log"}, MonthCase{6, "2031-Jun-09.log"},
                      MonthCase{7, "2031-Jul-09.log"}, MonthCase{8, "2031-Aug-09.log"},
                      MonthCase{9, "2031-Sep-09.log"}, MonthCase{10, "2031-Oct-09.log"},
                      MonthCase{11, "2031-Nov-09.log"}, MonthCase{12, "2031-Dec-09.log"}));

}  // namespace
