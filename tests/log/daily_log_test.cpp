/*
 * Checks the daily log's file names and entry bytes by writing real log files and reading them
 * back. The fixture pins the time zone and makes the log read fakeNow, so a test sets fakeNow,
 * calls logMessage and compares the file named for that day. One parameterised suite repeats this
 * for every month of a year. The clock, the zone and the locale are process-wide state, so they
 * must be set before the message is logged.
 */
#include "log/daily_log.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>

#include "support/temp_folder.h"

namespace {

std::time_t fakeNow = 0;
std::time_t readFakeClock() {
    return fakeNow;
}

constexpr std::time_t MARCH_5_2024_140709_UTC = 1709647629;
constexpr std::time_t MARCH_5_2024_235959_UTC = 1709683199;

// The C runtime keeps its own copy of the zone, so changing TZ is followed by a tzset call to make
// it read the variable again.
void setTimeZone(const char* zone) {
#ifdef _WIN32
    _putenv_s("TZ", zone);
    _tzset();
#else
    setenv("TZ", zone, 1);
    tzset();
#endif
}

// Reads the fields as UTC whatever TZ says, where mktime would read them as local time.
std::time_t utcTime(std::tm& date) {
#ifdef _WIN32
    return _mkgmtime(&date);
#else
    return timegm(&date);
#endif
}

// The log's text as the writer handed it over: read in text mode, as the
// file was written, so Windows' CR LF line ends read back as LF.
std::string readLog(const std::string& name) {
    std::ifstream in(name);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class DailyLogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Set before each test, because UsesTheLocalTimeZone switches to another zone and TearDown
        // does not switch back.
        setTimeZone("UTC");
        setLogClock(readFakeClock);
    }
    void TearDown() override { setLogClock(nullptr); }

    // Built before SetUp runs and destroyed after TearDown, so each test finds none of another
    // test's log files under the relative names it uses.
    TempFolder dir;
};

// The line end opens an entry instead of closing it, so a file starts with an empty line and its
// last entry has no line end.
TEST_F(DailyLogTest, EntryIsCrLfTimestampSeparatorAndMessageToTheByte) {
    fakeNow = MARCH_5_2024_140709_UTC;
    logMessage("Unable to open update.dat");
    EXPECT_EQ(readLog("2024-Mar-05.log"), "\r\n2024-Mar-05.14.07.09 - Unable to open update.dat");
}

// The bytes on disk: text mode, so Windows adds its CR before the LF (CR CR LF
// opens each entry there), and Linux keeps CR LF.
TEST_F(DailyLogTest, EntryOnDiskIsInTextMode) {
    fakeNow = MARCH_5_2024_140709_UTC;
    logMessage("x");
#ifdef _WIN32
    const std::string lineStart = "\r\r\n";
#else
    const std::string lineStart = "\r\n";
#endif
    EXPECT_EQ(readFile("2024-Mar-05.log").value_or(""), lineStart + "2024-Mar-05.14.07.09 - x");
}

TEST_F(DailyLogTest, EntriesOfOneDayAppendInCallOrder) {
    fakeNow = MARCH_5_2024_140709_UTC;
    logMessage("Invalid Pre-Decompression Size:  Error updating a.pak");
    logMessage("Invalid Post-Decompression Size:  Error updating b.pak");
    EXPECT_EQ(readLog("2024-Mar-05.log"),
              "\r\n2024-Mar-05.14.07.09 - Invalid Pre-Decompression Size:  Error updating a.pak"
              "\r\n2024-Mar-05.14.07.09 - Invalid Post-Decompression Size:  Error updating b.pak");
}

TEST_F(DailyLogTest, CallAfterMidnightWritesTheNewDaysFile) {
    fakeNow = MARCH_5_2024_235959_UTC;
    logMessage("before");
    // One second past 23:59:59 is 00:00:00 on 6 March, so the two calls must land in two files.
    fakeNow = MARCH_5_2024_235959_UTC + 1;
    logMessage("after");
    EXPECT_EQ(readLog("2024-Mar-05.log"), "\r\n2024-Mar-05.23.59.59 - before");
    EXPECT_EQ(readLog("2024-Mar-06.log"), "\r\n2024-Mar-06.00.00.00 - after");
}

TEST_F(DailyLogTest, EmptyMessageEndsWithTheSeparator) {
    fakeNow = MARCH_5_2024_140709_UTC;
    logMessage("");
    EXPECT_EQ(readLog("2024-Mar-05.log"), "\r\n2024-Mar-05.14.07.09 - ");
}

TEST_F(DailyLogTest, MessageIsWrittenByteForByte) {
    fakeNow = MARCH_5_2024_140709_UTC;
    // The length 10 is given because the literal holds a zero byte: without it the string would
    // stop after "a". The percent signs would show a message being used as a format string.
    const std::string message("a\0b\r\n\xff%s%n", 10);
    logMessage(message);
    EXPECT_EQ(readLog("2024-Mar-05.log"), "\r\n2024-Mar-05.14.07.09 - " + message);
}

TEST_F(DailyLogTest, UnopenableFileLosesTheEntryAndLaterDaysStillWork) {
    fakeNow = MARCH_5_2024_140709_UTC;
    // A folder that already has the log's name makes opening the file fail, on Windows and Linux
    // alike.
    ASSERT_TRUE(std::filesystem::create_directory("2024-Mar-05.log"));
    logMessage("lost");
    EXPECT_TRUE(std::filesystem::is_directory("2024-Mar-05.log"));
    // Exactly one day later: the same time of day, but a new file name that nothing blocks.
    fakeNow += 24 * 60 * 60;
    logMessage("kept");
    EXPECT_EQ(readLog("2024-Mar-06.log"), "\r\n2024-Mar-06.14.07.09 - kept");
}

TEST_F(DailyLogTest, UsesTheLocalTimeZone) {
    // The sign in TZ counts westwards, so -9 means nine hours ahead: 14:07:09 UTC becomes 23:07:09
    // on the same date.
    setTimeZone("JST-9");  // UTC+9, no daylight saving
    fakeNow = MARCH_5_2024_140709_UTC;
    logMessage("x");
    EXPECT_EQ(readLog("2024-Mar-05.log"), "\r\n2024-Mar-05.23.07.09 - x");
}

struct MonthCase {
    int month;  // 1..12
    const char* fileName;
};

// GoogleTest finds this by its name and prints the file name for a parameter instead of its raw
// bytes.
void PrintTo(const MonthCase& c, std::ostream* os) {
    *os << c.fileName;
}

class DailyLogMonthTest : public DailyLogTest, public ::testing::WithParamInterface<MonthCase> {};

// The names come from a fixed table: they stay English whatever locale is set.
TEST_P(DailyLogMonthTest, MonthNameIsEnglishInEveryLocale) {
    std::tm date{};
    date.tm_year = 2031 - 1900;
    // tm_mon counts from 0, so month 1 becomes 0 for January.
    date.tm_mon = GetParam().month - 1;
    date.tm_mday = 9;
    date.tm_hour = 1;
    fakeNow = utcTime(date);
    // Stops at the first locale the machine has. Where none is installed, setlocale returns null
    // and leaves the locale as it was, so the test still runs.
    for (const char* locale : {"de_DE.UTF-8", "fr_FR.UTF-8", "ja_JP.UTF-8", "C.UTF-8"}) {
        if (std::setlocale(LC_ALL, locale) != nullptr) {
            break;
        }
    }
    logMessage("m");
    // Put back before the check, so the locale does not leak into later tests.
    std::setlocale(LC_ALL, "C");
    // The first 11 characters are the date: "2031-Jan-09.log" gives "2031-Jan-09".
    std::string prefix = std::string(GetParam().fileName, 11);
    EXPECT_EQ(readLog(std::string(GetParam().fileName)), "\r\n" + prefix + ".01.00.00 - m");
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
