/*
 * Checks the test that decides whether a file on disk still fits its manifest entry, by length and
 * CRC-32. A table of cases writes small contents to one file and asks about hand-made entries,
 * covering how the number fields are read. Single tests then cover what a table of contents
 * cannot: absent files, directories, pipes, locked files, subfolders and a file above 2 GiB. Names
 * are relative, so a TempFolder has to be alive before a file is written or checked.
 */
#include "update/local_check.h"

#include <gtest/gtest.h>
#include <zlib.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "support/temp_folder.h"
#include "update/crc_forge.h"

namespace {

std::uint32_t zlibCrc(const std::string& bytes) {
    return static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// Manifests hold the CRC as a signed 32-bit decimal, so values from 2^31 up come out negative:
// 3904355907 becomes -390611389.
std::string signedText(std::uint32_t crc) {
    return std::to_string(static_cast<std::int32_t>(crc));
}

std::string hundredBytes() {
    std::string bytes;
    for (int i = 0; i < 100; ++i) {
        // The cast keeps the low eight bits. As 37 is odd, no two of the hundred bytes are equal.
        bytes.push_back(static_cast<char>(i * 37 + 11));
    }
    return bytes;
}

struct CheckCase {
    // Also becomes the test's name, so it must be unique and hold letters and digits only.
    const char* name;
    std::string content;  // written to "f" before the check
    // Fields in manifest order: name, compressed size, size, CRC.
    ManifestEntry entry;
    bool matches;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const CheckCase& c, std::ostream* os) {
    *os << c.name;
}

class LocalFileMatchesTest : public ::testing::TestWithParam<CheckCase> {};

TEST_P(LocalFileMatchesTest, ComparesLengthAndCrc) {
    TempFolder dir;
    dir.write("f", GetParam().content);
    EXPECT_EQ(localFileMatches(GetParam().entry), GetParam().matches);
    EXPECT_EQ(readFile("f").value_or(""), GetParam().content);  // the check changes nothing
}

// These constants are initialised from top to bottom, so HUNDRED must stay above the CRC taken
// from it.
const std::string HUNDRED = hundredBytes();
const std::string HUNDRED_CRC = signedText(zlibCrc(HUNDRED));
const std::string HIGH = "a";  // its CRC-32 is 0xE8B7BE43, above 2^31
const std::string SATURATED = withCrc32("saturated", 0x7FFFFFFFu);

std::string changedByte() {
    std::string bytes = HUNDRED;
    // Flips one bit and keeps the length, so the CRC alone can tell the difference.
    bytes[57] = static_cast<char>(bytes[57] ^ 0x01);
    return bytes;
}

// Number text is read leniently: "100x" gives 100, and "" or "x" gives 0, which is also the CRC of
// no bytes. Too large a CRC is clamped to 2147483647, so 99999999999 matches SATURATED, while
// 3904355907 clamps to the same value and misses HIGH, whose signed CRC is -390611389.
INSTANTIATE_TEST_SUITE_P(
    Entries, LocalFileMatchesTest,
    ::testing::Values(
        CheckCase{"EmptyFileZeroZero", "", {"f", "0", "0", "0"}, true},
        CheckCase{"EmptyFileFieldsWithoutNumbers", "", {"f", "", "", "x"}, true},
        CheckCase{"EmptyFileWrongSize", "", {"f", "0", "1", "0"}, false},
        CheckCase{"RightFile", HUNDRED, {"f", "7", "100", HUNDRED_CRC}, true},
        CheckCase{"OneByteChanged", changedByte(), {"f", "7", "100", HUNDRED_CRC}, false},
        CheckCase{"WrongLength", HUNDRED, {"f", "7", "99", HUNDRED_CRC}, false},
        CheckCase{"HighCrcWrittenNegative", HIGH, {"f", "1", "1", "-390611389"}, true},
        CheckCase{"HighCrcWrittenUnsigned", HIGH, {"f", "1", "1", "3904355907"}, false},
        CheckCase{"SaturatedCrcExact", SATURATED, {"f", "1", "13", "2147483647"}, true},
        CheckCase{"SaturatedCrcLarger", SATURATED, {"f", "1", "13", "2147483648"}, true},
        CheckCase{"SaturatedCrcMuchLarger", SATURATED, {"f", "1", "13", "99999999999"}, true},
        CheckCase{"SizeWithLeadingSpace", HUNDRED, {"f", "7", " 100", HUNDRED_CRC}, true},
        CheckCase{"SizeWithLeadingZero", HUNDRED, {"f", "7", "0100", HUNDRED_CRC}, true},
        CheckCase{"SizeWithTrailingLetters", HUNDRED, {"f", "7", "100x", HUNDRED_CRC}, true},
        CheckCase{"FieldsAfterTheFourthIgnored",
                  HUNDRED,
                  {"f", "7", "100", HUNDRED_CRC, "anything", "more"},
                  true},
        CheckCase{"CompressedSizeIgnored", HUNDRED, {"f", "garbage", "100", HUNDRED_CRC}, true},
        CheckCase{"ShortEntryIsStale", "", {"f", "0", "0"}, false},
        CheckCase{"NameOnlyIsStale", "", {"f"}, false},
        CheckCase{"EmptyNameIsStale", "", {"", "0", "0", "0"}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The table writes these CRCs and lengths as literals; if the forging changed, its cases would no
// longer test the clamp.
TEST(LocalFileMatchesTest, ForgedCrcsAreWhatTheCasesAssume) {
    EXPECT_EQ(zlibCrc(HIGH), 0xE8B7BE43u);
    EXPECT_EQ(signedText(zlibCrc(HIGH)), "-390611389");
    EXPECT_EQ(zlibCrc(SATURATED), 0x7FFFFFFFu);
    EXPECT_EQ(SATURATED.size(), 13u);
}

TEST(LocalFileMatchesTest, AbsentFileIsStaleAndNotCreated) {
    TempFolder dir;
    // Zero size and zero CRC describe an empty file, so taking a missing file for an empty one
    // would pass here.
    EXPECT_FALSE(localFileMatches({"absent.pak", "0", "0", "0"}));
    EXPECT_FALSE(std::filesystem::exists("absent.pak"));
    EXPECT_FALSE(localFileMatches({"sub/absent.pak", "0", "0", "0"}));
    EXPECT_FALSE(std::filesystem::exists("sub"));
}

TEST(LocalFileMatchesTest, DirectoryIsStale) {
    TempFolder dir;
    ASSERT_TRUE(std::filesystem::create_directory("data"));
    EXPECT_FALSE(localFileMatches({"data", "0", "0", "0"}));
    EXPECT_FALSE(localFileMatches({".", "0", "0", "0"}));
}

#ifndef _WIN32  // FIFOs and permission bits are POSIX's
// Opening a pipe for reading normally blocks until a writer comes, and none does here, so a plain
// open would hang the test.
TEST(LocalFileMatchesTest, FifoIsStaleWithoutWaitingForAWriter) {
    TempFolder dir;
    ASSERT_EQ(::mkfifo("pipe", 0644), 0);
    EXPECT_FALSE(localFileMatches({"pipe", "0", "0", "0"}));
}

TEST(LocalFileMatchesTest, UnreadableFileIsStale) {
    // Root bypasses permission bits, so the empty file would be readable and match its zeros.
    if (::geteuid() == 0) {
        GTEST_SKIP() << "root reads every file";
    }
    TempFolder dir;
    dir.write("locked", "");
    ASSERT_EQ(::chmod("locked", 0), 0);
    EXPECT_FALSE(localFileMatches({"locked", "0", "0", "0"}));
}
#endif

TEST(LocalFileMatchesTest, SubfolderPathsAreRelativeToTheWorkingDirectory) {
    TempFolder dir;
    std::filesystem::create_directories("maps/north");
    dir.write("maps/north/a.map", HUNDRED);
    EXPECT_TRUE(localFileMatches({"maps/north/a.map", "7", "100", HUNDRED_CRC}));
}

// A sparse file just above 2 GiB: its length is measured in 64 bits, so only
// the exact size matches, never the 32-bit bound that the text would saturate to.
TEST(LocalFileMatchesTest, FilesAbove2GiBAreMeasuredIn64Bits) {
    TempFolder dir;
    // 2147483653, six more than the largest signed 32-bit value.
    constexpr std::int64_t LENGTH = (std::int64_t{1} << 31) + 5;
    {
        dir.write("big", "");
        // Extends the file with zeros without writing them out, so the CRC below can be taken from
        // a zeroed buffer.
        std::filesystem::resize_file("big", LENGTH);
    }
    std::vector<unsigned char> zeros(1 << 20, 0);
    uLong crc = 0;
    std::int64_t left = LENGTH;
    while (left > 0) {
        // The last step is shorter: 2048 full steps of 1 MiB leave 5 bytes.
        auto step = static_cast<uInt>(std::min<std::int64_t>(left, zeros.size()));
        crc = crc32(crc, zeros.data(), step);
        left -= step;
    }
    std::string crcText = signedText(static_cast<std::uint32_t>(crc));
    EXPECT_TRUE(localFileMatches({"big", "1", std::to_string(LENGTH), crcText}));
    EXPECT_FALSE(localFileMatches({"big", "1", "2147483647", crcText}));
    // 5 is what remains of the length once 2^31 is dropped.
    EXPECT_FALSE(localFileMatches({"big", "1", "5", crcText}));
}

}  // namespace
