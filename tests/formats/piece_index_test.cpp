// Reading a piece index: what a well-formed one says, and every way a broken one is refused.
#include <gtest/gtest.h>

#include "formats/piece_index.h"

namespace {

// 65536 bytes. The refusal cases below spell this number out in their text, so both must change
// together.
constexpr std::uint64_t PIECE = 64 << 10;

// Three pieces, the last one short, as the publisher would describe them.
PieceIndex sampleIndex() {
    // The file size is 2 * 65536 + 100 = 131172. The stream size starts as 0 and is set once the
    // runs have been laid out.
    PieceIndex index{PIECE, 2 * PIECE + 100, 0xDEADBEEF, 0, {}};
    // Runs lie back to back from offset 2: with lengths 1000, 1001 and 90 they start at 2, 1002
    // and 2003 and end at 2093, which makes the stream size 2097.
    std::uint64_t at = 2;
    for (std::uint64_t i = 0; i < 3; ++i) {
        std::uint64_t length = i < 2 ? PIECE : 100;
        std::uint64_t deflated = i < 2 ? 1000 + i : 90;
        // The last two values set the top bit of 32 and of 64 bits, so a reader that went through
        // a signed type of that width would not bring them back.
        index.pieces.push_back({i * PIECE, length, at, deflated,
                                0x80000000u + static_cast<std::uint32_t>(i),
                                ~std::uint64_t{0} - i});
        at += deflated;
    }
    index.streamSize = at + 4;
    return index;
}

// Changes the first match only, so each pattern carries enough of its neighbours to hit the field
// it means. A pattern that is missing is reported, and the text comes back unchanged.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

TEST(PieceIndex, WellFormedIndexReadsBackAsWritten) {
    PieceIndex written = sampleIndex();
    std::string text = formatPieceIndex(written);
    PieceIndex read;
    std::string error;
    ASSERT_TRUE(parsePieceIndex(text, read, error)) << error;
    EXPECT_EQ(read.fileCrc, written.fileCrc);
    EXPECT_EQ(read.streamSize, written.streamSize);
    ASSERT_EQ(read.pieces.size(), 3u);
    EXPECT_EQ(read.pieces[2].rolling, written.pieces[2].rolling);
    EXPECT_EQ(read.pieces[1].crc, written.pieces[1].crc);
    // Comparing the text covers the fields not compared one by one above.
    EXPECT_EQ(formatPieceIndex(read), text);
}

TEST(PieceIndex, BrokenIndexesAreRefused) {
    const std::string good = formatPieceIndex(sampleIndex());
    const std::string header = "65536 131172 3735928559 2097 3\n";
    // The cases below edit parts of this header, so the test stops here if the format writes it
    // differently.
    ASSERT_NE(good.find(header), std::string::npos) << good;
    // The nines alone fill the byte bound, so the lines before them push the text past it.
    const std::string big =
        std::string("ravelkin-pieces 1\n") + header + std::string(PIECE_INDEX_MAX_BYTES, '9');
    struct Case {
        const char* what;
        std::string text;
    };
    // Most cases change one thing in a good index. Where the count is beyond its bound, size and
    // count still agree: 99999999999 bytes in pieces of 65536 round up to 1525879.
    const Case cases[] = {
        {"empty", ""},
        {"another format", replaced(good, "ravelkin-pieces 1", "ravelkin-pieces 2")},
        {"too large", big},
        {"truncated", good.substr(0, good.size() - 5)},
        {"no final line end", good.substr(0, good.size() - 1)},
        {"bytes after", good + "x"},
        {"a piece too many", replaced(good, " 3\n", " 4\n")},
        {"piece size below the bound", replaced(good, "65536 131172", "1024 131172")},
        {"piece size above the bound", replaced(good, "65536 131172", "999999999 131172")},
        {"count beyond the bound", replaced(good, "65536 131172 3735928559 2097 3",
                                            "65536 99999999999 3735928559 2097 1525879")},
        {"CRC wider than 32 bits", replaced(good, "3735928559", "99735928559")},
        {"leading zero", replaced(good, "65536 131172", "065536 131172")},
        {"sign", replaced(good, "131172", "+131172")},
        {"two spaces", replaced(good, "65536 131172", "65536  131172")},
        {"gap in the stream", replaced(good, "65536 1002 ", "65536 1003 ")},
        {"stream past its end", replaced(good, " 2097 3\n", " 3000 3\n")},
        {"file offsets that overlap", replaced(good, "\n65536 65536", "\n65535 65536")},
        {"a piece longer than the file", replaced(good, "131072 100 ", "131072 101 ")},
        {"empty deflate run", replaced(good, "2 1000 ", "2 0 ")},
        {"deflate run implausibly long",
         replaced(replaced(good, "2 1000 ", "2 200000 "), " 2097 3\n", " 201097 3\n")},
    };
    for (const Case& c : cases) {
        // Index and error are new for each case, so a message left by an earlier one cannot pass
        // for this one's.
        PieceIndex index;
        std::string error;
        EXPECT_FALSE(parsePieceIndex(c.text, index, error)) << c.what;
        EXPECT_FALSE(error.empty()) << c.what;
    }
}

TEST(RollingSum, RollingEqualsTheSumOfTheMovedWindow) {
    std::string bytes;
    for (int i = 0; i < 5000; ++i) {
        // A fixed pattern of varied bytes, the same on every run; the cast keeps the low eight
        // bits.
        bytes += static_cast<char>((i * 7919) >> 3);
    }
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    // A window of 1 replaces its whole content at each step; 4096 leaves most of it in place.
    for (std::uint64_t window : {1u, 2u, 1000u, 4096u}) {
        RollingSum sums(window);
        std::uint64_t sum = sums.of(data);
        for (std::size_t start = 1; start + window <= bytes.size(); ++start) {
            // Takes the byte that leaves and the one that enters: with window 2 and start 1,
            // data[0] goes and data[2] comes in. The sum is carried from step to step, so an error
            // in one roll would spread to the next; hence the check at each position.
            sum = sums.roll(sum, data[start - 1], data[start + window - 1]);
            ASSERT_EQ(sum, sums.of(data + start)) << window << " at " << start;
        }
    }
    // Zeros count: windows of different runs of zeros differ.
    const unsigned char zeros[3] = {0, 0, 0};
    // A sum that only added up the bytes would give 0 for both lengths.
    EXPECT_NE(RollingSum(2).of(zeros), RollingSum(3).of(zeros));
}

}  // namespace
