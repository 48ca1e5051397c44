// The raw piece inflater of each backend on pieces cut as the publisher cuts them: a piece that
// reaches back before its start is refused without its window (ISA-L with its own code) and
// inflates with it; bad bytes are refused; a sync flush leaves it at a block's end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/raw_inflater.h"
#include "support/piece_stream.h"

namespace {

// Text that repeats across piece boundaries, so a primed piece's matches reach into its window.
std::string repeatingText(std::size_t length) {
    std::string text;
    for (unsigned i = 0; text.size() < length; ++i) {
        text +=
            "unit " + std::to_string(i % 97) + " moves to tile " + std::to_string(i % 13) + "; ";
    }
    text.resize(length);
    return text;
}

struct Inflated {
    RawStatus status = RawStatus::PROGRESS;
    std::string out;
    bool atBoundary = false;
};

// All of a piece's bytes in one block, output in 8 KiB steps (as a big piece comes out).
Inflated inflate(RawInflater& inflater, std::string_view deflated, std::string_view window) {
    Inflated result;
    EXPECT_TRUE(
        inflater.begin(reinterpret_cast<const unsigned char*>(window.data()), window.size()));
    std::size_t at = 0;
    std::vector<unsigned char> out(8 << 10);
    for (int steps = 0; steps < 10000; ++steps) {
        std::size_t used = 0;
        std::size_t made = 0;
        result.status = inflater.step(reinterpret_cast<const unsigned char*>(deflated.data()) + at,
                                      deflated.size() - at, out.data(), out.size(), used, made);
        at += used;
        result.out.append(reinterpret_cast<const char*>(out.data()), made);
        if (result.status != RawStatus::PROGRESS || (used == 0 && made == 0)) {
            break;
        }
    }
    if (result.status == RawStatus::PROGRESS || result.status == RawStatus::FINAL_BLOCK) {
        EXPECT_EQ(at, deflated.size());
    }
    result.atBoundary = inflater.atBlockBoundary();
    return result;
}

class RawInflaterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(inflater.usable());
        made = makePieceStream(file, 64 << 10, 0, 9);
        ASSERT_EQ(made.index.pieces.size(), 4u);
    }
    std::string_view deflated(std::size_t piece) const {
        const PieceRecord& record = made.index.pieces[piece];
        return std::string_view(made.stream).substr(record.streamOffset, record.streamLength);
    }
    std::string_view plain(std::size_t piece) const {
        const PieceRecord& record = made.index.pieces[piece];
        return std::string_view(file).substr(record.fileOffset, record.fileLength);
    }
    std::string_view windowOf(std::size_t piece) const {
        const std::size_t start = made.index.pieces[piece].fileOffset;
        return std::string_view(file).substr(start - 32768, 32768);
    }

    const std::string file = repeatingText(200 << 10);
    PieceStream made;
    RawInflater inflater;
};

TEST_F(RawInflaterTest, APrimedPieceInflatesWithItsWindowAndEndsAtABlockBoundary) {
    const Inflated first = inflate(inflater, deflated(0), {});
    EXPECT_EQ(first.status, RawStatus::PROGRESS);
    EXPECT_EQ(first.out, plain(0));
    EXPECT_TRUE(first.atBoundary);
    // The same inflater again, for a piece in the middle and for the last.
    const Inflated middle = inflate(inflater, deflated(2), windowOf(2));
    EXPECT_EQ(middle.status, RawStatus::PROGRESS);
    EXPECT_EQ(middle.out, plain(2));
    EXPECT_TRUE(middle.atBoundary);
    const Inflated last = inflate(inflater, deflated(3), windowOf(3));
    EXPECT_EQ(last.status, RawStatus::FINAL_BLOCK);
    EXPECT_EQ(last.out, plain(3));
}

TEST_F(RawInflaterTest, APrimedPieceWithoutItsWindowReachesTooFarBackEarly) {
    const Inflated result = inflate(inflater, deflated(1), {});
    EXPECT_EQ(result.status, RawStatus::TOO_FAR_BACK);
    // Within the first step: the try costs little. (What the refused step
    // made is no use: ISA-L's bytes there are not the file's.)
    EXPECT_LT(result.out.size(), 8u << 10);
    // The inflater serves the same piece with its window right after.
    const Inflated again = inflate(inflater, deflated(1), windowOf(1));
    EXPECT_EQ(again.status, RawStatus::PROGRESS);
    EXPECT_EQ(again.out, plain(1));
}

TEST_F(RawInflaterTest, BadBytesAreBadDataWithAWindowAndWithoutOne) {
    // Block type 3 does not exist.
    const std::string bad = "\x07\x00\x00\x00";
    EXPECT_EQ(inflate(inflater, bad, windowOf(1)).status, RawStatus::BAD_DATA);
#ifdef RAW_INFLATER_ISAL
    EXPECT_EQ(inflate(inflater, bad, {}).status, RawStatus::BAD_DATA);
#else
    // zlib tells no bad data apart from a distance too far back without a window.
    EXPECT_EQ(inflate(inflater, bad, {}).status, RawStatus::TOO_FAR_BACK);
#endif
}

TEST_F(RawInflaterTest, APieceCutShortIsNotAtABlockBoundary) {
    const std::string_view whole = deflated(2);
    const Inflated result = inflate(inflater, whole.substr(0, whole.size() - 1), windowOf(2));
    EXPECT_EQ(result.status, RawStatus::PROGRESS);
    EXPECT_FALSE(result.atBoundary);
}

}  // namespace
