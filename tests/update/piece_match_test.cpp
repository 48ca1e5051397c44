// Which pieces an old file holds: moved pieces are found where they went, and an index built to
// collide with every position of the old file costs a bounded number of checks.
#include <gtest/gtest.h>

#include "formats/file_digest.h"
#include "support/packed_file.h"
#include "support/temp_folder.h"
#include "update/piece_match.h"

namespace {

constexpr std::uint64_t PIECE = 64 << 10;

// The index the publisher would write for bytes (stream fields made up: only matching reads them).
PieceIndex indexOf(const std::string& bytes) {
    PieceIndex index{PIECE, bytes.size(), updateCrc32(0, bytes.data(), bytes.size()), 0, {}};
    for (std::uint64_t at = 0; at < bytes.size(); at += PIECE) {
        std::uint64_t length = std::min<std::uint64_t>(PIECE, bytes.size() - at);
        const auto* data = reinterpret_cast<const unsigned char*>(bytes.data() + at);
        index.pieces.push_back({at, length, 2 + at, length, updateCrc32(0, data, length),
                                RollingSum(length).of(data)});
    }
    return index;
}

std::string withByteChanged(std::string bytes, std::size_t at) {
    bytes[at] = 'x';
    return bytes;
}

TEST(PieceMatch, PiecesAreFoundWhereTheEditMovedThem) {
    TempFolder folder;
    const std::string old = noiseBytes(20 * PIECE + 500, 3);
    struct Case {
        const char* what;
        std::string next;
        std::size_t fetched;  // pieces the old file cannot give
    };
    const Case cases[] = {
        {"unchanged", old, 0},
        {"1000 bytes removed at the start", old.substr(1000), 0},
        {"a piece inserted in the middle",
         old.substr(0, 7 * PIECE + 5) + noiseBytes(PIECE, 4) + old.substr(7 * PIECE + 5), 2},
        {"one byte changed", withByteChanged(old, PIECE * 3 + 9), 1},
    };
    writeFile("old", old);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const PieceIndex index = indexOf(c.next);
        std::vector<PieceSource> sources;
        ASSERT_TRUE(matchPieces("old", index, sources));
        std::size_t fetched = 0;
        for (std::size_t i = 0; i < sources.size(); ++i) {
            const PieceRecord& piece = index.pieces[i];
            if (!sources[i].local) {
                ++fetched;
                continue;
            }
            ASSERT_LE(sources[i].oldOffset + piece.fileLength, old.size());
            EXPECT_EQ(old.compare(sources[i].oldOffset, piece.fileLength, c.next, piece.fileOffset,
                                  piece.fileLength),
                      0)
                << "piece " << i;
        }
        EXPECT_EQ(fetched, c.fetched);
    }
}

TEST(PieceMatch, AnIndexThatCollidesEverywhereEndsAfterABoundedSearch) {
    TempFolder folder;
    // Every window of a file of zeros has the same rolling sum: an index claiming
    // it for every piece, with another CRC, hits at every byte of the old file.
    writeFile("old", std::string(8 << 20, '\0'));
    PieceIndex index = indexOf(noiseBytes(64 * PIECE, 5));
    const std::string zeros(PIECE, '\0');
    const std::uint64_t sum =
        RollingSum(PIECE).of(reinterpret_cast<const unsigned char*>(zeros.data()));
    for (PieceRecord& piece : index.pieces) {
        piece.rolling = sum;
    }
    std::vector<PieceSource> sources;
    ASSERT_TRUE(matchPieces("old", index, sources));
    for (const PieceSource& source : sources) {
        EXPECT_FALSE(source.local);
    }
}

TEST(PieceMatch, AnOldFileThatCannotBeReadHoldsNothing) {
    TempFolder folder;
    const PieceIndex index = indexOf(noiseBytes(3 * PIECE, 6));
    std::vector<PieceSource> sources;
    EXPECT_FALSE(matchPieces("missing", index, sources));
    ASSERT_EQ(sources.size(), 3u);
    EXPECT_FALSE(sources[0].local);
}

}  // namespace
