/*
 * Runs a size-limited inflate engine on zlib streams and checks its result code, its status texts,
 * the bytes left in the target and the digest it reports. Each test writes its sources under
 * relative names in a temporary folder, inflates them into "temp" and reads that file back. One
 * engine object serves a whole table of cases, so a limit, status or open file carried over from
 * an earlier call would show in the next. The tables for stopped streams and digests run twice,
 * with the source as a file and as bytes in memory.
 */
#include "engine/bounded_inflate_engine.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/packed_file.h"
#include "support/temp_folder.h"

namespace {

namespace fs = std::filesystem;

// Has the shape of an output digest: it takes the checksum so far and returns it extended by the
// new bytes. CRC-32 chains, so feeding the output buffer by buffer from 0 gives the same value as
// one call over the whole file. The count is narrowed to zlib's uInt, so one call must stay below
// 4 GiB.
std::uint32_t plainCrc32(std::uint32_t crc, const void* bytes, std::size_t count) {
    return static_cast<std::uint32_t>(
        crc32(crc, static_cast<const Bytef*>(bytes), static_cast<uInt>(count)));
}

// The engine with its statuses recorded.
class RecordingBoundedEngine : public BoundedInflateEngine {
  public:
    // Builds a string from the text, so the pointer need not outlive the call.
    void onStatus(const char* status) override { statuses.emplace_back(status); }
    std::vector<std::string> statuses;
};

// The stream in the file at source into "temp", read from the file or from memory.
int inflateFrom(BoundedInflateEngine& engine, const char* source, bool fromMemory,
                long long limitBytes, BoundedInflateEngine::OutputDigest digest = nullptr) {
    if (!fromMemory) {
        return engine.inflateFile(source, "temp", limitBytes, digest);
    }
    // An unreadable source turns into zero bytes here, so the memory path never reports a failed
    // open. The string must live until the engine returns, as the engine is handed only a pointer
    // into it.
    const std::string bytes = readFile(source).value_or("");
    return engine.inflateBytes(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                               "temp", limitBytes, digest);
}

// Whatever passes the bound, the target ends a few buffers past it at most.
constexpr long long OVERSHOOT_BYTES = 4 * ENGINE_BUFFER_SIZE;

TEST(BoundedInflateEngineTest, AStreamWithinItsBoundInflatesAsWithoutOne) {
    TempFolder folder;
    // The noise hardly compresses and takes many input blocks, while the run of one letter yields
    // much output from very little input.
    const std::string plain = noiseBytes(100000, 1) + std::string(100000, 'z');
    writeFile("source", zlibCompress(plain));
    struct Case {
        const char* what;
        long long limitBytes;
    };
    const Case cases[] = {
        {"no bound", -1},
        {"the exact size", static_cast<long long>(plain.size())},
        {"far above", 1LL << 40},
    };
    RecordingBoundedEngine engine;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        engine.statuses.clear();
        EXPECT_EQ(engine.inflateFile("source", "temp", c.limitBytes), 0);
        EXPECT_FALSE(engine.outputLimitPassed());
        EXPECT_EQ(engine.statuses, std::vector<std::string>{"Success"});
        EXPECT_EQ(readFile("temp"), plain);
    }
    // A bound of 0 is not passed by a stream that inflates to nothing: only output beyond the
    // bound counts.
    writeFile("empty", zlibCompress(""));
    EXPECT_EQ(engine.inflateFile("empty", "temp", 0), 0);
    EXPECT_EQ(readFile("temp"), "");
}

TEST(BoundedInflateEngineTest, AStreamThatPassesItsBoundIsStoppedJustAfterIt) {
    TempFolder folder;
    // With a bound of 299999 the stream passes it by a single byte, so the target must hold
    // exactly 300000 bytes.
    const std::string plain = noiseBytes(300000, 2);
    writeFile("noise", zlibCompress(plain));
    writeFile("bomb", zlibZeros(256LL << 20));  // 256 MiB of zeros in about 256 KiB
    struct Case {
        const char* source;
        long long limitBytes;
    };
    const Case cases[] = {
        {"noise", static_cast<long long>(plain.size()) - 1},
        {"noise", 0},
        {"noise", 5000},
        {"bomb", 1000},
        {"bomb", 16LL << 20},
    };
    RecordingBoundedEngine engine;
    for (const bool fromMemory : {false, true})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.source) + " within " + std::to_string(c.limitBytes) +
                         (fromMemory ? ", from memory" : ""));
            engine.statuses.clear();
            EXPECT_EQ(inflateFrom(engine, c.source, fromMemory, c.limitBytes), ENGINE_ABORTED);
            EXPECT_TRUE(engine.outputLimitPassed());
            EXPECT_EQ(engine.statuses, std::vector<std::string>{"User Abort"});
            const auto written = static_cast<long long>(fs::file_size("temp"));
            // The target keeps the bytes that crossed the bound, so its size alone shows that the
            // limit was passed.
            EXPECT_GT(written, c.limitBytes);
            EXPECT_LE(written, c.limitBytes + OVERSHOOT_BYTES);
            // Only the noise has its plain text at hand; the zeros are checked by size alone.
            if (std::string(c.source) == "noise") {
                EXPECT_EQ(readFile("temp"), plain.substr(0, static_cast<std::size_t>(written)));
            }
            EXPECT_EQ(engine.inputFile, nullptr);
            EXPECT_EQ(engine.outputFile, nullptr);
        }

    // The bound belongs to its call: the next one without a bound runs to the end,
    // and a source that cannot be opened is no bound passed.
    EXPECT_EQ(engine.inflateFile("noise", "temp"), 0);
    EXPECT_EQ(readFile("temp"), plain);
    EXPECT_EQ(engine.inflateFile("missing", "other", 10), Z_ERRNO);
    EXPECT_FALSE(engine.outputLimitPassed());
    // The source is opened before the target, so a failed open creates no file.
    EXPECT_FALSE(fs::exists("other"));
}

// The digest of the output is what a read of the target would find, whatever
// the end: the whole file, a stream cut short, one stopped at its bound, and
// an older, longer target written over.
TEST(BoundedInflateEngineTest, TheOutputDigestIsThatOfTheBytesTheTargetHolds) {
    TempFolder folder;
    const std::string plain = noiseBytes(70000, 3) + std::string(50000, 'q');
    const std::string stream = zlibCompress(plain);
    writeFile("whole", stream);
    writeFile("cut", stream.substr(0, stream.size() / 2));
    writeFile("empty", zlibCompress(""));
    struct Case {
        const char* source;
        long long limitBytes;
        int result;
    };
    const Case cases[] = {
        {"whole", -1, 0},
        {"whole", 9000, ENGINE_ABORTED},
        {"cut", -1, Z_BUF_ERROR},
        {"empty", -1, 0},
    };
    RecordingBoundedEngine engine;
    for (const bool fromMemory : {false, true})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.source) + " within " + std::to_string(c.limitBytes) +
                         (fromMemory ? ", from memory" : ""));
            // 200000 bytes are more than the 120000 any case inflates to, so a target that is not
            // cut to its new length keeps some 'o' and fails the checks below.
            writeFile("temp", std::string(200000, 'o'));
            EXPECT_EQ(inflateFrom(engine, c.source, fromMemory, c.limitBytes, plainCrc32),
                      c.result);
            // The engine's count and digest are compared with what a fresh read finds, not with
            // the plain text, so they must also hold for runs that end early.
            const std::string held = readFile("temp").value_or("(none)");
            EXPECT_EQ(engine.outputBytes(), static_cast<std::int64_t>(held.size()));
            EXPECT_EQ(engine.outputDigest(), plainCrc32(0, held.data(), held.size()));
            EXPECT_EQ(held, plain.substr(0, held.size()));
        }
    // Without a digest nothing is counted.
    EXPECT_EQ(engine.inflateFile("whole", "temp", -1), 0);
    EXPECT_EQ(engine.outputBytes(), 0);
}

TEST(BoundedInflateEngineTest, TheGlobalEngineInflates) {
    TempFolder folder;
    writeFile("a.pak", zlibCompress("global engine"));
    EXPECT_EQ(updateEngine.inflateFile("a.pak", "temp"), 0);
    EXPECT_EQ(readFile("temp"), "global engine");
    EXPECT_EQ(updateEngine.inputFile, nullptr);
}

}  // namespace
