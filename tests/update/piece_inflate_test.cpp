// The side-by-side inflate of an indexed stream on real files: segmented and every-piece-primed
// streams on one to eight threads come out as the exact file; every kind of lie in the stream or
// its index is refused with a reason, and nothing but the target is written.
#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/piece_stream.h"
#include "support/temp_folder.h"
#include "update/piece_inflate.h"

namespace fs = std::filesystem;

namespace {

// Game-like bytes: text that repeats across pieces, with stretches of noise (packed textures).
std::string gameLikeBytes(std::size_t length, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes;
    bytes.reserve(length);
    while (bytes.size() < length) {
        if (random() % 8 == 0) {
            for (std::size_t i = random() % 8192; i > 0; --i) {
                bytes += static_cast<char>(random());
            }
        } else {
            bytes += "<entity id=\"" + std::to_string(random() % 500) + "\" template=\"units/" +
                     std::to_string(random() % 40) + "\" x=\"" + std::to_string(random() % 2000) +
                     "\"/>\n";
        }
    }
    bytes.resize(length);
    return bytes;
}

constexpr std::uint64_t KIB = 1 << 10;
constexpr std::uint64_t MIB = 1 << 20;

// The index's file CRC-32 made again from its pieces', as a publisher that lies consistently would.
void resealFileCrc(PieceIndex& index) {
    uLong crc = 0;
    for (const PieceRecord& piece : index.pieces) {
        crc = crc32_combine(crc, piece.crc, static_cast<z_off_t>(piece.fileLength));
    }
    index.fileCrc = static_cast<std::uint32_t>(crc);
}

struct Made {
    std::string file;
    PieceStream piece;
};

Made make(std::size_t fileBytes, std::uint64_t pieceBytes, std::uint64_t segmentBytes,
          unsigned seed = 7) {
    Made made;
    made.file = gameLikeBytes(fileBytes, seed);
    made.piece = makePieceStream(made.file, pieceBytes, segmentBytes, 6, 4);
    return made;
}

class PieceInflateTest : public ::testing::Test {
  protected:
    TempFolder folder;
};

struct GoodCase {
    const char* name;
    std::size_t fileBytes;
    std::uint64_t pieceBytes;
    std::uint64_t segmentBytes;  // 0: every piece primed (today's publisher)
    unsigned threads;
};

TEST_F(PieceInflateTest, EveryLayoutOnAnyNumberOfThreadsGivesTheExactFile) {
    const GoodCase cases[] = {
        {"segmented, 1 thread", 5 * MIB + 123, 64 * KIB, MIB, 1},
        {"segmented, 2 threads", 5 * MIB + 123, 64 * KIB, MIB, 2},
        {"segmented, 8 threads", 5 * MIB + 123, 64 * KIB, MIB, 8},
        {"every piece primed, 1 thread", 3 * MIB, 64 * KIB, 0, 1},
        {"every piece primed, 4 threads", 3 * MIB, 64 * KIB, 0, 4},
        {"one piece, 4 threads", 10 * KIB + 1, 64 * KIB, 0, 4},
        {"4 KiB pieces, every one primed, 8 threads", 600 * KIB, 4 * KIB, 0, 8},
        {"4 KiB pieces in 16 KiB segments, 8 threads", 600 * KIB, 4 * KIB, 16 * KIB, 8},
        {"3 MiB pieces, out in chunks, 3 threads", 10 * MIB, 3 * MIB, 0, 3},
        {"more threads than pieces", 200 * KIB, 64 * KIB, 64 * KIB, 16},
    };
    for (const GoodCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Made made = make(c.fileBytes, c.pieceBytes, c.segmentBytes);
        writeFile("file.z", made.piece.stream);
        std::string error;
        ASSERT_TRUE(inflatePiecesSideBySide("file.z", made.piece.index, "temp", c.threads, error))
            << error;
        EXPECT_EQ(readFile("temp"), made.file);
        fs::remove("temp");
    }
}

TEST_F(PieceInflateTest, TheHelperMakesStreamsAsThePublisherDoes) {
    const Made made = make(2 * MIB + 5, 64 * KIB, MIB);
    // The index reads back as the updater reads one, and the stream inflates the ordinary way.
    PieceIndex read;
    std::string error;
    ASSERT_TRUE(parsePieceIndex(formatPieceIndex(made.piece.index), read, error)) << error;
    std::string out(made.file.size(), '\0');
    uLongf outBytes = static_cast<uLongf>(out.size());
    ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(out.data()), &outBytes,
                         reinterpret_cast<const Bytef*>(made.piece.stream.data()),
                         static_cast<uLong>(made.piece.stream.size())),
              Z_OK);
    EXPECT_EQ(out, made.file);
}

// A stream of 40 segments of one piece each and a last long chain, on two
// threads: the segments end in whatever order the threads take them, the
// chain after all of them.
TEST_F(PieceInflateTest, TwoThreadsFinishingPiecesOutOfOrderGiveTheExactFile) {
    const Made made = make(40 * 64 * KIB + 3 * MIB, 64 * KIB, 64 * KIB, 11);
    writeFile("file.z", made.piece.stream);
    for (int round = 0; round < 5; ++round) {
        std::string error;
        ASSERT_TRUE(inflatePiecesSideBySide("file.z", made.piece.index, "temp", 2, error)) << error;
        ASSERT_EQ(readFile("temp"), made.file) << round;
    }
}

struct BadCase {
    const char* name;
    std::function<void(Made&)> spoil;
    const char* reason;  // what the error starts with
};

// Moves `bytes` of piece `piece` to the next one, in the file or in the stream.
void shiftFile(PieceIndex& index, std::size_t piece, std::int64_t bytes) {
    index.pieces[piece].fileLength -= bytes;
    index.pieces[piece + 1].fileLength += bytes;
    index.pieces[piece + 1].fileOffset -= bytes;
}
void shiftStream(PieceIndex& index, std::size_t piece, std::int64_t bytes) {
    index.pieces[piece].streamLength -= bytes;
    index.pieces[piece + 1].streamLength += bytes;
    index.pieces[piece + 1].streamOffset -= bytes;
}

TEST_F(PieceInflateTest, EveryLieIsRefusedWithAReasonAndNothingElseIsWritten) {
    const BadCase cases[] = {
        {"a corrupted byte in a piece",
         [](Made& m) {
             const PieceRecord& piece = m.piece.index.pieces[20];
             m.piece.stream[piece.streamOffset + piece.streamLength / 2] ^= 0x5a;
         },
         "piece 20 of the stream"},
        {"a piece's CRC-32 that lies",
         [](Made& m) {
             m.piece.index.pieces[33].crc ^= 1;
             resealFileCrc(m.piece.index);
         },
         "piece 33 of the stream does not inflate to its length and CRC-32"},
        {"a piece that inflates past its length",
         [](Made& m) {
             shiftFile(m.piece.index, 17, 100);
             resealFileCrc(m.piece.index);
         },
         "piece 17 of the stream inflates to more than its length"},
        {"a piece whose deflate bytes end early",
         [](Made& m) { shiftStream(m.piece.index, 40, 1); },
         "piece 4"},  // 40, or 41 with a stray byte at its start
        {"a piece whose deflate bytes go on past its end",
         [](Made& m) { shiftStream(m.piece.index, 40, -3); }, "piece 4"},
        {"the last piece without the final block",
         [](Made& m) {
             // The first 40 pieces alone: the 40th ends with a sync flush.
             PieceIndex& index = m.piece.index;
             const std::uint64_t end = index.pieces[40].streamOffset;
             index.fileSize = index.pieces[40].fileOffset;
             index.pieces.resize(40);
             m.piece.stream.resize(end);
             m.piece.stream += "adlr";
             index.streamSize = m.piece.stream.size();
             resealFileCrc(index);
         },
         "piece 39 of the stream does not end the stream"},
        {"bytes after the last piece's final block",
         [](Made& m) {
             // The sync flush of a piece before in place of the last's bytes.
             m.piece.stream.insert(m.piece.stream.size() - 4,
                                   std::string("\x00\x00\x00\xff\xff", 5));
             m.piece.index.pieces.back().streamLength += 5;
             m.piece.index.streamSize += 5;
         },
         "piece 79 of the stream ends before its bytes do"},
        {"the stream shorter than the index says",
         [](Made& m) { m.piece.stream.resize(m.piece.stream.size() - 100); }, "the stream is "},
        {"the index's file CRC-32 that lies", [](Made& m) { m.piece.index.fileCrc ^= 1; },
         "the pieces' CRC-32s do not make the file's"},
        {"a preset dictionary in the zlib header",
         [](Made& m) {
             m.piece.stream[0] = 0x78;
             m.piece.stream[1] = static_cast<char>(0xF9);
         },
         "the stream does not start with a plain zlib header"},
        {"pieces that leave a gap in the stream",
         [](Made& m) { m.piece.index.pieces[5].streamOffset += 1; },
         "the piece index does not describe a whole stream"},
    };
    const Made good = make(5 * MIB, 64 * KIB, MIB);
    for (const BadCase& c : cases) {
        for (unsigned threads : {1u, 4u}) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(threads) + " threads");
            Made made = good;
            c.spoil(made);
            writeFile("file.z", made.piece.stream);
            std::string error;
            EXPECT_FALSE(
                inflatePiecesSideBySide("file.z", made.piece.index, "temp", threads, error));
            EXPECT_EQ(error.rfind(c.reason, 0), 0u) << error;
            // The stream as it was, the target at most, nothing else.
            EXPECT_EQ(readFile("file.z"), made.piece.stream);
            for (const std::string& name : listFiles(".")) {
                EXPECT_TRUE(name == "file.z" || name == "temp") << name;
            }
            fs::remove("temp");
        }
    }
}

TEST_F(PieceInflateTest, TheTargetIsCreatedAnewNeverThroughALink) {
    const Made made = make(MIB, 64 * KIB, 0);
    writeFile("file.z", made.piece.stream);
    TempFolder outside(TempFolder::STAY_OUT);
    const std::string victim = outside.write("victim", "outside, never to change");
    writeFile("temp", "an old temp, longer than nothing");
    std::string error;
    ASSERT_TRUE(inflatePiecesSideBySide("file.z", made.piece.index, "temp", 2, error)) << error;
    EXPECT_EQ(readFile("temp"), made.file);
#ifndef _WIN32
    // Wine makes no link of Windows' own.
    fs::remove("temp");
    fs::create_symlink(victim, "temp");
    ASSERT_TRUE(inflatePiecesSideBySide("file.z", made.piece.index, "temp", 2, error)) << error;
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status("temp")));  // the link went, the name is a file
    EXPECT_EQ(readFile("temp"), made.file);
    EXPECT_EQ(readFile(victim), "outside, never to change");
    // An absolute name is never cleared: a link there fails the inflate.
    const std::string absolute = folder.file("linked");
    fs::create_symlink(victim, absolute);
    EXPECT_FALSE(inflatePiecesSideBySide("file.z", made.piece.index, absolute, 2, error));
    EXPECT_EQ(error.rfind("cannot create " + absolute, 0), 0u) << error;
    EXPECT_EQ(readFile(victim), "outside, never to change");
#endif
}

TEST_F(PieceInflateTest, ProgressIsToldOnTheCallersThreadOnlyNeverGoesBackAndEndsWhole) {
    const Made made = make(8 * MIB, 64 * KIB, MIB);
    writeFile("file.z", made.piece.stream);
    for (unsigned threads : {1u, 4u}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        std::vector<std::uint64_t> told;
        bool elsewhere = false;
        const std::thread::id caller = std::this_thread::get_id();
        const InflateProgress progress = [&](std::uint64_t bytes) {
            elsewhere = elsewhere || std::this_thread::get_id() != caller;
            told.push_back(bytes);
        };
        std::string error;
        fs::remove("temp");
        ASSERT_TRUE(inflatePiecesSideBySide("file.z", made.piece.index, "temp", threads, error,
                                            nullptr, progress))
            << error;
        EXPECT_FALSE(elsewhere);
        ASSERT_FALSE(told.empty());
        EXPECT_TRUE(std::is_sorted(told.begin(), told.end()));
        EXPECT_EQ(told.back(), made.file.size());
    }
}

TEST_F(PieceInflateTest, AStopEndsTheWorkEarly) {
    const Made made = make(2 * MIB, 64 * KIB, 0);
    writeFile("file.z", made.piece.stream);
    std::atomic<bool> stop{true};
    std::string error;
    EXPECT_FALSE(inflatePiecesSideBySide("file.z", made.piece.index, "temp", 4, error, &stop));
    EXPECT_EQ(error, "stopped");
}

}  // namespace
