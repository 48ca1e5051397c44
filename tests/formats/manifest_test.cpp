/*
 * Checks the manifest code: numbers and lengths read from text, a line split at its commas, and
 * whole lines read from a stdio stream. The number, length and main split checks are tables run
 * through gtest's parameterised suites. The split tests pass currentFile, which is shared between
 * tests, as the line and then look at what the call left in it, so each assigns it first. The
 * reader tests write a real file into a temp folder, read it line by line and close the stream
 * themselves.
 */
#include "formats/manifest.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "download/transfer_state.h"
#include "support/temp_folder.h"

namespace {

// The first line the reader yields from a real file holding bytes.
std::string firstLine(const std::string& bytes) {
    TempFolder dir{TempFolder::STAY_OUT};
    // Binary mode hands the reader the CR and LF bytes as written; text mode on Windows would
    // already turn CR LF into LF.
    std::FILE* stream = std::fopen(dir.write("update.dat", bytes).c_str(), "rb");
    EXPECT_NE(stream, nullptr);
    std::string line;
    // EXPECT_NE does not leave the function, so a failed open needs this guard; line then stays
    // empty and the caller's comparison fails as well.
    if (stream != nullptr) {
        ManifestReader(stream).readLine(line);
        std::fclose(stream);
    }
    return line;
}

struct NumberCase {
    const char* text;
    std::int32_t expected;
};

void PrintTo(const NumberCase& c, std::ostream* os) {
    *os << '"' << c.text << '"';
}

class ParseManifestNumberTest : public ::testing::TestWithParam<NumberCase> {};

TEST_P(ParseManifestNumberTest, ReadsLikeA32BitAtol) {
    EXPECT_EQ(parseManifestNumber(GetParam().text), GetParam().expected) << GetParam().text;
}

// Values past either end clamp instead of wrapping: "2147483648" and "4294967295" both give
// 2147483647. A sign must touch its digits, so "- 7" and "--1" give 0. Leading zeros do not count
// towards overflow: the long run of them before 42 still gives 42. The last text is split in two
// literals because "\xa05" would be read as one hex escape; its 0xA0 byte is not skipped as a
// blank.
INSTANTIATE_TEST_SUITE_P(
    Texts, ParseManifestNumberTest,
    ::testing::Values(NumberCase{" 12", 12}, NumberCase{"+7", 7}, NumberCase{"12abc", 12},
                      NumberCase{"abc", 0}, NumberCase{"", 0}, NumberCase{"-", 0},
                      NumberCase{"- 7", 0}, NumberCase{"+ 7", 0}, NumberCase{"-1", -1},
                      NumberCase{"2147483647", 2147483647}, NumberCase{"2147483648", 2147483647},
                      NumberCase{"4294967295", 2147483647}, NumberCase{"-2147483648", INT32_MIN},
                      NumberCase{"-2147483649", INT32_MIN}, NumberCase{"000123", 123},
                      NumberCase{"\t\n\v\f\r 5", 5},
                      NumberCase{"99999999999999999999999999999", 2147483647},
                      NumberCase{"-99999999999999999999999999999", INT32_MIN},
                      NumberCase{"00000000000000000000000000042", 42}, NumberCase{"--1", 0},
                      NumberCase{"+-1", 0}, NumberCase{"1 2", 1},
                      NumberCase{"\xa0"
                                 "5",
                                 0}));

// The unsigned spelling of this pattern, "4294967295", does not reach it: the table above has it
// clamp to 2147483647.
TEST(ParseManifestNumberTest, MinusOneHasTheAllOnesPattern) {
    EXPECT_EQ(static_cast<std::uint32_t>(parseManifestNumber("-1")), 0xFFFFFFFFu);
}

struct LengthCase {
    const char* text;
    std::int64_t expected;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const LengthCase& c, std::ostream* os) {
    *os << '"' << c.text << '"';
}

class ParseManifestLengthTest : public ::testing::TestWithParam<LengthCase> {};

TEST_P(ParseManifestLengthTest, ReadsLenientlyWith64BitBounds) {
    EXPECT_EQ(parseManifestLength(GetParam().text), GetParam().expected) << GetParam().text;
}

// 2147483648 and 4294967296 come through whole here, where the 32-bit reader would clamp. The
// clamp sits at the 64-bit ends instead: one past INT64_MAX gives INT64_MAX. A negative length is
// handed back as it is, so "-5" gives -5 and not 0.
INSTANTIATE_TEST_SUITE_P(Texts, ParseManifestLengthTest,
                         ::testing::Values(LengthCase{" 100", 100}, LengthCase{"0100", 100},
                                           LengthCase{"100x", 100}, LengthCase{"", 0},
                                           LengthCase{"-", 0}, LengthCase{"2147483648", 2147483648},
                                           LengthCase{"4294967296", 4294967296},
                                           LengthCase{"9223372036854775807", INT64_MAX},
                                           LengthCase{"9223372036854775808", INT64_MAX},
                                           LengthCase{"99999999999999999999", INT64_MAX},
                                           LengthCase{"-9223372036854775808", INT64_MIN},
                                           LengthCase{"-9223372036854775809", INT64_MIN},
                                           LengthCase{"-5", -5}));

struct SplitCase {
    const char* line;
    // The expected fields, at least one in each case, since the test calls back() on them.
    ManifestEntry fields;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const SplitCase& c, std::ostream* os) {
    *os << '"';
    // Control bytes print as '?' to keep the listing on one line. Without the cast, bytes from
    // 0x80 up would be negative where char is signed, and would turn into '?' too.
    for (const char* p = c.line; *p != '\0'; ++p) {
        *os << (static_cast<unsigned char>(*p) < 0x20 ? '?' : *p);
    }
    *os << '"';
}

class SplitManifestLineTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitManifestLineTest, SplitsAtEveryCommaAndLeavesTheLastFieldInCurrentFile) {
    currentFile = GetParam().line;
    // The call also changes currentFile: for "a.pak,10,20,-5" it returns four fields and leaves
    // "-5" behind.
    ManifestEntry fields = splitManifestLine(currentFile);
    EXPECT_EQ(fields, GetParam().fields);
    EXPECT_EQ(currentFile, GetParam().fields.back());
}

// A line with n commas gives n + 1 fields, so "," gives two empty ones and even the empty line
// gives one. Blanks around a field are kept.
INSTANTIATE_TEST_SUITE_P(
    Lines, SplitManifestLineTest,
    ::testing::Values(SplitCase{"a.pak,10,20,-5", {"a.pak", "10", "20", "-5"}},
                      SplitCase{"a.pak,10,20,-5,ff00", {"a.pak", "10", "20", "-5", "ff00"}},
                      SplitCase{",10", {"", "10"}}, SplitCase{"a,", {"a", ""}},
                      SplitCase{"a,,b", {"a", "", "b"}}, SplitCase{",", {"", ""}},
                      SplitCase{"no comma here", {"no comma here"}}, SplitCase{"   ", {"   "}},
                      SplitCase{" a , b ", {" a ", " b "}}, SplitCase{"", {""}}));

// How lines become entries (blank lines, CR and 0x1A, short lines) is tested on
// processManifest itself, in process_manifest_test.cpp.

TEST(ManifestReaderTest, LongLineIsReadWhole) {
    // 100006 bytes, so a reader that filled a fixed buffer of a few kilobytes would return only a
    // part. The CR goes with its LF, and "next" must not be joined on.
    const std::string line = std::string(100000, 'x') + ",1,2,3";
    EXPECT_EQ(firstLine(line + "\r\nnext\n"), line);
}

TEST(ManifestReaderTest, ReachesTheEndOnlyAfterTheReadThatMeetsIt) {
    TempFolder dir{TempFolder::STAY_OUT};
    std::string path = dir.write("update.dat", "a\n");
    std::FILE* stream = std::fopen(path.c_str(), "rb");
    ASSERT_NE(stream, nullptr);
    ManifestReader reader(stream);
    // Filled beforehand, so the first read has to replace the old text rather than append to it.
    std::string line = "stale";
    EXPECT_FALSE(reader.atEnd());
    reader.readLine(line);
    EXPECT_EQ(line, "a");
    EXPECT_FALSE(reader.atEnd());  // after the closing LF one more read follows
    reader.readLine(line);
    EXPECT_EQ(line, "");
    EXPECT_TRUE(reader.atEnd());
    // A read after the end is allowed and still gives an empty line.
    reader.readLine(line);
    EXPECT_EQ(line, "");
    std::fclose(stream);
}

// The run keeps only the fields it reads: the rest of a line of commas is dropped.
TEST(SplitManifestLineTest, KeepsAtMostTheFieldsAsked) {
    struct Case {
        std::string line;
        std::size_t maxFields;
        ManifestEntry fields;
    };
    // With a limit of 5 the first line leaves "sha" in currentFile, the last field kept, not "and
    // more". The limit is a maximum, so "a,1,2" still gives three fields. With a limit of 1, "a,b"
    // gives "a" and not the unsplit line.
    const Case cases[] = {
        {"a,1,2,3,sha,more,and more", 5, {"a", "1", "2", "3", "sha"}},
        {"a,1,2,3,sha", 5, {"a", "1", "2", "3", "sha"}},
        {"a,1,2", 5, {"a", "1", "2"}},
        {"a,1,2,", 5, {"a", "1", "2", ""}},
        {"a," + std::string(60000, ','), 5, {"a", "", "", "", ""}},
        {"a,b", 1, {"a"}},
        {",", 1, {""}},
    };
    for (const Case& c : cases) {
        currentFile = c.line;
        // The message shows only the first 40 bytes, as one of the lines holds over 60000 commas.
        EXPECT_EQ(splitManifestLine(currentFile, c.maxFields), c.fields) << c.line.substr(0, 40);
        EXPECT_EQ(currentFile, c.fields.back());
    }
}

// A line past the bound keeps its first bytes; the reader goes on after its LF.
TEST(ManifestReaderTest, ALineLongerThanTheBoundIsCutAndTheNextOneReadWhole) {
    TempFolder dir{TempFolder::STAY_OUT};
    const std::string longLine = "name" + std::string(20000, ',');
    std::string path =
        dir.write("update.dat", "a,1\n" + longLine + "\r\nb,2\n" + std::string(10, 'x') + "\n" +
                                    std::string(11, 'y'));
    std::FILE* stream = std::fopen(path.c_str(), "rb");
    ASSERT_NE(stream, nullptr);
    // The second argument is the most bytes kept of a line: "name" and six of its commas make the
    // 10.
    ManifestReader reader(stream, 10);
    struct Read {
        std::string line;
        bool cut;
    };
    // Ten bytes exactly fit and are not cut; the eleven of the last line are. The cut flag belongs
    // to the latest read alone, so it is false again for "b,2".
    const Read expected[] = {{"a,1", false},
                             {"name,,,,,,", true},
                             {"b,2", false},
                             {std::string(10, 'x'), false},
                             {std::string(10, 'y'), true}};
    std::string line;
    for (const Read& read : expected) {
        // The last line has no LF, so the read that returns it also meets the end: atEnd() is
        // false before each of the five reads and true straight after the fifth.
        ASSERT_FALSE(reader.atEnd());
        reader.readLine(line);
        EXPECT_EQ(line, read.line);
        EXPECT_EQ(reader.lineCut(), read.cut) << read.line;
    }
    EXPECT_TRUE(reader.atEnd());
    std::fclose(stream);
}

// A count equal to the one asked for is enough; one field fewer is not.
TEST(ManifestEntryTest, EntryHasFieldsCountsFields) {
    EXPECT_TRUE(entryHasFields({"a", "1", "2", "3"}, 4));
    EXPECT_FALSE(entryHasFields({"a", "1", "2"}, 4));
    EXPECT_TRUE(entryHasFields({"a"}, 1));
}

}  // namespace
