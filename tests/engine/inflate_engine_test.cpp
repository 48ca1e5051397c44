/*
 * Drives the inflate engine over whole, damaged, cut, empty and oversized zlib streams and pins
 * down its return codes, hook calls and file handling. A fixture writes the compressed bytes to a
 * source file, inflates them into a target and reads the target back. A recording subclass notes
 * the state of both files at each progress and status call, which lets the tests check the order
 * of reads and writes from outside. Test data comes from seeded generators, so the expected text
 * can be built again instead of stored.
 */
#include "engine/inflate_engine.h"

#include <gtest/gtest.h>
#include <zlib.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <cstdint>
#include <filesystem>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "support/temp_folder.h"

namespace {

// Window bits choose the wrapper as zlib defines it: 9 to 15 give a zlib header and Adler-32
// trailer, 31 gives gzip and -15 raw deflate. A dictionary with a zlib wrapper marks the header,
// so that inflating stops and asks for it.
std::string deflateWith(const std::string& data, int level = 6, int windowBits = 15,
                        const std::string& dictionary = "") {
    z_stream stream{};
    EXPECT_EQ(deflateInit2(&stream, level, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // The dictionary has to be set after the init and before the first deflate call.
    if (!dictionary.empty()) {
        deflateSetDictionary(&stream, reinterpret_cast<const Bytef*>(dictionary.data()),
                             static_cast<uInt>(dictionary.size()));
    }
    // Room for the worst case lets a single deflate call with Z_FINISH reach Z_STREAM_END; the
    // string is cut to the real length afterwards.
    std::string out(deflateBound(&stream, data.size()) + 64, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// The same count, seed and alphabet give the same text on every platform, as the standard fixes
// the output of mt19937. An alphabet needs at least four characters, since the index runs from 0
// to 3; without one, each character is the low byte of a random number.
std::string randomText(std::size_t count, unsigned seed, const char* alphabet = nullptr) {
    std::mt19937 random(seed);
    std::string text(count, '\0');
    for (auto& c : text) {
        c = alphabet != nullptr ? alphabet[random() % 4] : static_cast<char>(random());
    }
    return text;
}

// Records every hook call and what the streams looked like at that moment.
class RecordingEngine : public InflateEngine {
  public:
    // Adds one entry to each of the four vectors, so an index means the same call in all of them.
    // A position of -1 stands for a file that is not open.
    void onProgress(int percent) override {
        progress.push_back(percent);
        outputPositions.push_back(outputFile != nullptr ? std::ftell(outputFile) : -1);
        inputPositions.push_back(inputFile != nullptr ? std::ftell(inputFile) : -1);
        availIn.push_back(avail_in);
        // The size counts calls since the last clear(), so the request is made once per recording
        // and not again at the closing report.
        if (abortOnFirstProgress && progress.size() == 1) {
            abortRequested = 1;
        }
    }
    void onStatus(const char* status) override {
        statuses.emplace_back(status);
        // Overwritten by each status, so it describes the latest one.
        filesOpenAtStatus = inputFile != nullptr && outputFile != nullptr;
    }
    // Empties the recordings only; abortOnFirstProgress and filesOpenAtStatus keep their values.
    void clear() {
        progress.clear();
        statuses.clear();
        outputPositions.clear();
        inputPositions.clear();
        availIn.clear();
    }

    bool abortOnFirstProgress = false;
    bool filesOpenAtStatus = false;
    std::vector<int> progress;
    std::vector<std::string> statuses;
    std::vector<long> outputPositions;
    std::vector<long> inputPositions;
    std::vector<uInt> availIn;
};

class InflateEngineTest : public ::testing::Test {
  protected:
    // Keeps the source path in the fixture, so a test can inflate the same file again without
    // writing it anew.
    int run(const std::string& sourceBytes) {
        source = dir.write("source", sourceBytes);
        return engine->inflateFile(source.c_str(), target.c_str());
    }
    // A target that does not exist reads as empty too, so tests that must tell the two apart check
    // for the file as well.
    std::string output() const { return readFile(target).value_or(""); }

    // Must stay declared before target, whose initializer calls it.
    TempFolder dir{TempFolder::STAY_OUT};
    std::unique_ptr<RecordingEngine> engine = std::make_unique<RecordingEngine>();
    std::string source;
    std::string target = dir.file("temp");
};

using Strings = std::vector<std::string>;

TEST_F(InflateEngineTest, StreamInflatedInOnePassReportsProgressOnceAtTheEnd) {
    // 545 bytes fit one output buffer, so the first pass already reaches the stream's end and no
    // report comes before the final one.
    const std::string data = "The quick brown fox jumps over the lazy dog. " + randomText(500, 3);
    EXPECT_EQ(run(deflateWith(data)), 0);
    EXPECT_EQ(output(), data);
    EXPECT_EQ(engine->progress, std::vector<int>{100});
    EXPECT_EQ(engine->statuses, Strings{"Success"});
    EXPECT_TRUE(engine->filesOpenAtStatus);
    EXPECT_EQ(engine->inputFile, nullptr);
    EXPECT_EQ(engine->outputFile, nullptr);
    // A finished stream is recorded as 0, not as zlib's Z_STREAM_END, which is 1.
    EXPECT_EQ(engine->lastResult, 0);
}

TEST_F(InflateEngineTest, OutputAbove4096PerBlockGoesOutInFullBuffers) {
    const std::string data(100000, 'z');  // 24 full buffers and 1696 bytes, from one small block
    const std::string compressed = deflateWith(data);
    // The whole stream must fit in one read; the input position can then stay at its end through
    // all passes, as checked below.
    ASSERT_LT(compressed.size(), 4096u);
    EXPECT_EQ(run(compressed), 0);
    EXPECT_EQ(output(), data);
    ASSERT_EQ(engine->progress.size(), 25u);  // 24 passes ending with Z_OK, then the end
    for (std::size_t pass = 0; pass < 24; ++pass) {
        // Each buffer is written before its progress call: 4096 after the first pass, 98304 after
        // the 24th, and the last 1696 bytes make 100000.
        EXPECT_EQ(engine->outputPositions[pass], static_cast<long>(4096 * (pass + 1)));
        EXPECT_EQ(engine->inputPositions[pass], static_cast<long>(compressed.size()));
    }
    EXPECT_EQ(engine->outputPositions.back(), 100000);
    EXPECT_EQ(engine->progress.back(), 100);
    EXPECT_EQ(engine->statuses, Strings{"Success"});
}

TEST_F(InflateEngineTest, NoBlockIsReadBeforeThePreviousOneIsConsumed) {
    const std::string data = randomText(1 << 20, 4, "ACGT");  // about 4 bytes out per byte in
    const std::string compressed = deflateWith(data);
    ASSERT_GT(compressed.size(), 10u * 4096);
    EXPECT_EQ(run(compressed), 0);
    EXPECT_EQ(output(), data);
    const auto& in = engine->inputPositions;
    // The last entry is left out because it is the closing report, not a pass that ended with more
    // to do.
    for (std::size_t i = 0; i + 1 < engine->progress.size(); ++i) {
        EXPECT_TRUE(in[i] % 4096 == 0 || in[i] == static_cast<long>(compressed.size())) << i;
        // A moved input position means a new block was read between the two reports. The earlier
        // pass must then have used up its input, and the step must be one block of 4096 bytes, or
        // less at the end of the file.
        if (i > 0 && in[i] != in[i - 1]) {
            EXPECT_EQ(engine->availIn[i - 1], 0u) << i;
            EXPECT_TRUE(in[i] - in[i - 1] == 4096 || in[i] == static_cast<long>(compressed.size()))
                << i;
        }
        if (i > 0) {
            EXPECT_GE(engine->progress[i], engine->progress[i - 1]);
        }
    }
    EXPECT_EQ(engine->progress.back(), 100);
}

TEST_F(InflateEngineTest, IncompressibleDataOfManyBlocks) {
    const std::string data = randomText(300000, 5);
    EXPECT_EQ(run(deflateWith(data)), 0);
    EXPECT_EQ(output(), data);
    // 300000 bytes at up to 4096 a pass need at least 74 passes.
    EXPECT_GT(engine->progress.size(), 70u);
    EXPECT_EQ(engine->progress.back(), 100);
}

// Sets the two numbers the percentage is made from directly, so lengths of gigabytes need no
// files.
struct PercentCase {
    std::int32_t inputLength;
    std::uint64_t totalIn;
    int expected;
};

// GoogleTest finds this by its name and the argument's type, so it has to stay in the namespace of
// PercentCase.
void PrintTo(const PercentCase& c, std::ostream* os) {
    *os << c.totalIn << " of " << c.inputLength;
}

class PercentDoneTest : public ::testing::TestWithParam<PercentCase> {};

TEST_P(PercentDoneTest, ProductUpTo10MillionDividedAbove) {
    auto engine = std::make_unique<InflateEngine>();
    engine->inputLength = GetParam().inputLength;
    // Where uLong has 32 bits this cast wraps large totals; the expected values hold for both
    // widths.
    engine->total_in = static_cast<uLong>(GetParam().totalIn);
    EXPECT_EQ(engine->percentDone(), GetParam().expected);
}

// The cases sit around the switch of formula. For 5000000 of 10000001 the product would give 49,
// but dividing the length by 100 first gives 5000000 / 100000 = 50. The sum is done in 32 bits:
// 5000000000 wraps to 705032704, and divided by 21474836 that is 32. A length of 0 counts as 100
// percent, with no division.
INSTANTIATE_TEST_SUITE_P(
    Boundaries, PercentDoneTest,
    ::testing::Values(PercentCase{0, 12345, 100}, PercentCase{2000, 1000, 50},
                      PercentCase{3, 2, 66}, PercentCase{10000000, 5000000, 50},
                      PercentCase{10000000, 10000000, 100},
                      // 42,949,673 x 100 wraps to 4 in 32 bits: the product formula is used.
                      PercentCase{10000000, 42949673, 0}, PercentCase{10000099, 5000000, 50},
                      PercentCase{10000001, 5000000, 50}, PercentCase{10000099, 10000099, 100},
                      // A saturated length of a source of 2 GiB or more, total_in beyond 32 bits.
                      PercentCase{INT32_MAX, 5000000000u, 32}, PercentCase{INT32_MAX, 0, 0}));

TEST_F(InflateEngineTest, BytesAfterTheStreamAreIgnored) {
    // 2 header bytes, 5 for the stored block, 989 of data and 4 of Adler-32 make the 1000 bytes
    // checked next.
    const std::string compressed = deflateWith(randomText(989, 6), 0);  // a stored block
    ASSERT_EQ(compressed.size(), 1000u);
    EXPECT_EQ(run(compressed + randomText(1000, 7)), 0);
    EXPECT_EQ(output(), randomText(989, 6));
    // Only the stream's own bytes count as consumed: 1000 of the 2000 in the source. Success
    // therefore does not imply a last report of 100.
    EXPECT_EQ(engine->progress, std::vector<int>{50});
    EXPECT_EQ(engine->statuses, Strings{"Success"});
}

TEST_F(InflateEngineTest, AbortFromTheFirstProgressStopsAndACallAfterwardsRunsNormally) {
    const std::string data(100000, 'z');
    engine->abortOnFirstProgress = true;
    // The abort is seen after the pass that asked for it, so that pass's 4096 bytes are already in
    // the target. The return value tells of the abort, while lastResult keeps zlib's code.
    EXPECT_EQ(run(deflateWith(data)), ENGINE_ABORTED);
    EXPECT_EQ(engine->progress.size(), 2u);  // the first pass and the end
    EXPECT_EQ(engine->statuses, Strings{"User Abort"});
    EXPECT_TRUE(engine->filesOpenAtStatus);
    EXPECT_EQ(engine->inputFile, nullptr);
    EXPECT_EQ(engine->outputFile, nullptr);
    EXPECT_EQ(engine->lastResult, Z_OK);  // the code of the last pass
    EXPECT_EQ(output(), data.substr(0, 4096));

    engine->abortOnFirstProgress = false;
    engine->clear();
    // abortRequested is not reset by the test; the new call has to run to the end despite the
    // request made in the one before.
    EXPECT_EQ(engine->inflateFile(source.c_str(), target.c_str()), 0);
    EXPECT_EQ(output(), data);
    EXPECT_EQ(engine->statuses, Strings{"Success"});
    EXPECT_EQ(engine->abortRequested, 0);
}

struct BadStreamCase {
    const char* name;
    std::string bytes;
    int expected;
    // Tells streams refused before any output from those that fail after some bytes were written.
    bool outputEmpty;
};

void PrintTo(const BadStreamCase& c, std::ostream* os) {
    *os << c.name;
}

std::string withBadAdler() {
    std::string bytes = deflateWith("some text that is inflated whole before the check fails");
    // The stream ends with its Adler-32, so changing the last byte leaves the compressed data
    // whole and only the final check fails.
    bytes.back() = static_cast<char>(bytes.back() ^ 0x55);
    return bytes;
}

// A stream of many blocks whose Adler-32 alone is wrong: every byte comes out, then the refusal.
std::string longWithBadAdler() {
    std::string bytes = deflateWith(randomText(300000, 9, "ACGT"));
    bytes[bytes.size() - 2] = static_cast<char>(bytes[bytes.size() - 2] ^ 0x01);
    return bytes;
}

// The arguments are repeated in TruncatedStreamLeavesWhatCouldBeInflated, which compares the
// output with the same text; change both together.
std::string truncatedStream() {
    std::string bytes = deflateWith(randomText(50000, 8, "ACGT"));
    return bytes.substr(0, bytes.size() / 2);
}

class BadStreamTest : public InflateEngineTest,
                      public ::testing::WithParamInterface<BadStreamCase> {};

TEST_P(BadStreamTest, ReportsZlibErrorAndReturnsTheCode) {
    EXPECT_EQ(run(GetParam().bytes), GetParam().expected);
    EXPECT_EQ(engine->statuses, Strings{"Zlib Error"});
    // A failed stream still gets its closing progress report.
    EXPECT_EQ(engine->progress.empty(), false);
    EXPECT_EQ(engine->inputFile, nullptr);
    EXPECT_EQ(engine->outputFile, nullptr);
    // Checked first because output() gives an empty string for a file that does not exist, which
    // would pass the next check where no output is expected.
    ASSERT_TRUE(std::filesystem::exists(target));
    EXPECT_EQ(output().empty(), GetParam().outputEmpty);
}

// Gzip, raw deflate and plain text fail at the zlib header, so nothing is written. Without its 4
// trailer bytes a stream gives all its text but never reaches its end, hence Z_BUF_ERROR rather
// than Z_DATA_ERROR. The name of each case becomes part of the test's name, so it may hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Streams, BadStreamTest,
    ::testing::Values(
        BadStreamCase{"Gzip", deflateWith("gzip wrapped text", 6, 31), Z_DATA_ERROR, true},
        BadStreamCase{"RawDeflate", deflateWith("raw deflate text", 6, -15), Z_DATA_ERROR, true},
        BadStreamCase{"PresetDictionary", deflateWith("dictionary text", 6, 15, "dictionary"),
                      Z_NEED_DICT, true},
        BadStreamCase{"BadAdler", withBadAdler(), Z_DATA_ERROR, false},
        BadStreamCase{"BadAdlerOfManyBlocks", longWithBadAdler(), Z_DATA_ERROR, false},
        BadStreamCase{"NoAdler", deflateWith("text", 6).substr(0, deflateWith("text", 6).size() - 4),
                      Z_BUF_ERROR, false},
        BadStreamCase{"Truncated", truncatedStream(), Z_BUF_ERROR, false},
        BadStreamCase{"Empty", "", Z_BUF_ERROR, true},
        BadStreamCase{"NotAStream", "hello, not zlib", Z_DATA_ERROR, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Every window size a zlib header may ask for, and levels from stored to best.
TEST_F(InflateEngineTest, StreamsOfEveryWindowAndLevelInflate) {
    const std::string data = randomText(200000, 10, "ACGTN");
    for (int windowBits : {9, 12, 15}) {
        for (int level : {0, 1, 9}) {
            SCOPED_TRACE("window bits " + std::to_string(windowBits) + ", level " +
                         std::to_string(level));
            // One engine serves all nine runs, and each must add exactly one status.
            engine->statuses.clear();
            EXPECT_EQ(run(deflateWith(data, level, windowBits)), 0);
            EXPECT_EQ(output(), data);
            EXPECT_EQ(engine->statuses, Strings{"Success"});
        }
    }
}

TEST_F(InflateEngineTest, TruncatedStreamLeavesWhatCouldBeInflated) {
    const std::string data = randomText(50000, 8, "ACGT");
    EXPECT_EQ(run(truncatedStream()), Z_BUF_ERROR);
    const std::string written = output();
    EXPECT_GT(written.size(), 0u);
    EXPECT_LT(written.size(), data.size());
    // What was written has to be an unbroken beginning of the text, not just some of it.
    EXPECT_EQ(written, data.substr(0, written.size()));
}

// The target is written over, not emptied first: whatever stood there before,
// longer or shorter, nothing of it may stay behind the inflated bytes.
struct OlderTargetCase {
    const char* name;
    std::size_t olderBytes;
    std::size_t inflatedBytes;
    bool streamCut;  // the stream ends early: the target holds what was inflated
};

class OlderTargetTest : public InflateEngineTest,
                        public ::testing::WithParamInterface<OlderTargetCase> {};

TEST_P(OlderTargetTest, LeavesOnlyTheInflatedBytes) {
    const OlderTargetCase& c = GetParam();
    // The same path as the fixture's target, filled with a character that the inflated text cannot
    // contain, so a single '#' found later is a leftover.
    dir.write("temp", std::string(c.olderBytes, '#'));
    const std::string data = randomText(c.inflatedBytes, 12, "ACGT");
    std::string stream = deflateWith(data);
    if (c.streamCut) {
        stream.resize(stream.size() / 2);
    }
    // The target has to be cut to its new length on the failing path as well as after success.
    EXPECT_EQ(run(stream), c.streamCut ? Z_BUF_ERROR : Z_OK);
    const std::string written = output();
    EXPECT_EQ(written.find('#'), std::string::npos) << "bytes of the older file stayed";
    if (c.streamCut) {
        EXPECT_EQ(written, data.substr(0, written.size()));
    } else {
        EXPECT_EQ(written, data);
    }
}

// In the empty-stream case nothing is written over the 5000 old bytes, so only shortening the file
// can remove them.
INSTANTIATE_TEST_SUITE_P(Cases, OlderTargetTest,
                         ::testing::Values(OlderTargetCase{"LongerBefore", 300000, 20000, false},
                                           OlderTargetCase{"ShorterBefore", 100, 20000, false},
                                           OlderTargetCase{"EmptyBefore", 0, 20000, false},
                                           OlderTargetCase{"EmptyStreamOverAFile", 5000, 0, false},
                                           OlderTargetCase{"CutStreamOverALongerFile", 300000,
                                                           20000, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(InflateEngineTest, EmptySourceCreatesAnEmptyTargetAndReports100) {
    EXPECT_EQ(run(""), Z_BUF_ERROR);
    // A source length of 0 counts as 100 percent, even though the call fails.
    EXPECT_EQ(engine->progress, std::vector<int>{100});
    EXPECT_TRUE(std::filesystem::exists(target));
    EXPECT_EQ(std::filesystem::file_size(target), 0u);
}

class FullDiskTest : public InflateEngineTest, public ::testing::WithParamInterface<std::size_t> {};

// Small outputs fail only when the stream buffer is flushed, large ones in a write.
TEST_P(FullDiskTest, FailedWriteReturnsMinusOne) {
#ifdef _WIN32
    GTEST_SKIP() << "no /dev/full";
#else
    // Needs a device on which every write fails for lack of space; systems without a writable one
    // skip the test.
    if (::access("/dev/full", W_OK) != 0) {
        GTEST_SKIP() << "no /dev/full";
    }
#endif
    target = "/dev/full";
    // The failure must be reported even when it first shows at the flush, after all the inflating
    // went well.
    EXPECT_EQ(run(deflateWith(randomText(GetParam(), 9, "ACGT"))), Z_ERRNO);
    EXPECT_EQ(engine->lastResult, Z_ERRNO);
    EXPECT_EQ(engine->statuses, Strings{"Zlib Error"});
    EXPECT_EQ(engine->outputFile, nullptr);
}

INSTANTIATE_TEST_SUITE_P(OutputSizes, FullDiskTest, ::testing::Values(1000, 4 << 20));

// The source has to be opened first: opening the target for writing before that could destroy the
// older file for nothing.
TEST_F(InflateEngineTest, MissingSourceLeavesTheTargetAlone) {
    dir.write("temp", "keep");
    EXPECT_EQ(engine->inflateFile(dir.file("absent").c_str(), target.c_str()), Z_ERRNO);
    EXPECT_EQ(engine->progress, std::vector<int>{100});
    EXPECT_EQ(engine->statuses, Strings{"Zlib Error"});
    EXPECT_FALSE(engine->filesOpenAtStatus);
    EXPECT_EQ(output(), "keep");
    EXPECT_EQ(engine->inputFile, nullptr);
    EXPECT_EQ(engine->outputFile, nullptr);
}

TEST_F(InflateEngineTest, UnopenableTargetClosesTheSource) {
    // The folder does not exist, so the target cannot be opened when the source already is; the
    // engine must close the source on this path too.
    target = dir.file("missing-folder/temp");
    EXPECT_EQ(run(deflateWith("x")), Z_ERRNO);
    EXPECT_EQ(engine->statuses, Strings{"Zlib Error"});
    EXPECT_EQ(engine->inputFile, nullptr);
    EXPECT_EQ(engine->outputFile, nullptr);
    // The engine is usable again afterwards.
    target = dir.file("temp");
    engine->clear();
    EXPECT_EQ(engine->inflateFile(source.c_str(), target.c_str()), 0);
    EXPECT_EQ(output(), "x");
}

// A sparse source of 2 GiB + 5 bytes: its length saturates, nothing overflows.
TEST_F(InflateEngineTest, SourceOf2GiBOrMoreIsHandledWithoutOverflow) {
    source = dir.file("big");
    dir.write("big", "");
    // Extending the empty file gives zeros without writing them. Two zero bytes pass the zlib
    // header's checksum but do not name deflate as the method, so the very first block is refused.
    std::filesystem::resize_file(source, (std::int64_t{1} << 31) + 5);
    EXPECT_EQ(engine->inflateFile(source.c_str(), target.c_str()), Z_DATA_ERROR);
    // 2147483653 does not fit a signed 32-bit length, so the largest value, 2147483647, stands in
    // for it.
    EXPECT_EQ(engine->inputLength, INT32_MAX);
    // At most one block was consumed, and 4096 / 21474836 rounds down to 0.
    EXPECT_EQ(engine->progress, std::vector<int>{0});
}

}  // namespace
