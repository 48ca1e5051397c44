// The publisher's piece index: every piece inflates alone where the index says, the index is
// deterministic, and it follows its stream through republishes.
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>

#include "formats/file_digest.h"
#include "formats/piece_index.h"
#include "publish/piece_index_writer.h"
#include "publish/publisher.h"
#include "publish/release_scan.h"
#include "publish/stream_writer.h"
#include "support/packed_file.h"
#include "support/temp_folder.h"

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t PIECE = 64 << 10;

// Half text, half noise: pieces of very different deflate lengths.
std::string mixed(std::size_t length) {
    std::string bytes;
    for (int i = 0; bytes.size() < length; ++i) {
        bytes += i % 2 ? noiseBytes(40000, i)
                       : std::string(30000 + i * 7, static_cast<char>('a' + i % 26));
    }
    bytes.resize(length);
    return bytes;
}

void put(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Raw inflate of deflated with the dictionary, as the updater does it; nullopt when it fails.
std::optional<std::string> inflateAlone(std::string_view deflated, std::string_view dictionary,
                                        std::size_t expected) {
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) {
        return std::nullopt;
    }
    if (!dictionary.empty()) {
        inflateSetDictionary(&z, reinterpret_cast<const Bytef*>(dictionary.data()),
                             static_cast<uInt>(dictionary.size()));
    }
    std::string out(expected + 1, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(deflated.data()));
    z.avail_in = static_cast<uInt>(deflated.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    int status = inflate(&z, Z_SYNC_FLUSH);
    bool ok =
        (status == Z_OK || status == Z_STREAM_END || status == Z_BUF_ERROR) && z.avail_in == 0;
    out.resize(out.size() - z.avail_out);
    inflateEnd(&z);
    return ok ? std::optional<std::string>(out) : std::nullopt;
}

class PieceIndexPublishTest : public ::testing::Test {
  protected:
    TempFolder scratch{TempFolder::STAY_OUT};
    fs::path release = scratch.file("release");
    fs::path out = scratch.file("out");

    PublishOptions options(std::uint64_t pieceBytes = PIECE, unsigned jobs = 0) const {
        PublishOptions o;
        o.releaseDir = release.string();
        o.outDir = out.string();
        o.pieceBytes = pieceBytes;
        o.indexMinBytes = 256 << 10;
        o.jobs = jobs;
        return o;
    }
    PublishSummary publishOk(const PublishOptions& o) {
        PublishSummary summary;
        std::vector<std::string> errors;
        EXPECT_TRUE(publishRelease(o, summary, errors)) << (errors.empty() ? "" : errors[0]);
        return summary;
    }
    PieceIndex indexOf(const std::string& name) {
        PieceIndex index;
        std::string error;
        EXPECT_TRUE(readPieceIndexFile((out / (name + ".rvk-pieces")).string(), index, error))
            << name << ": " << error;
        return index;
    }
};

// The whole stream is one zlib stream, as an updater that reads no index inflates it.
void expectOneStreamOf(const std::string& stream, const std::string& plain) {
    std::string whole(plain.size(), '\0');
    uLongf wholeLength = whole.size();
    ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(whole.data()), &wholeLength,
                         reinterpret_cast<const Bytef*>(stream.data()), stream.size()),
              Z_OK);
    EXPECT_TRUE(wholeLength == plain.size() && whole == plain);
}

TEST_F(PieceIndexPublishTest, EveryPieceInflatesAloneFromWhereTheIndexSays) {
    // Sizes around the piece bounds: an exact multiple ends with an empty final block.
    // Pieces shorter than the 32 KiB window take their dictionary from several before them.
    for (std::uint64_t pieceBytes : {PIECE_BYTES_MIN, std::uint64_t{8} << 10, PIECE})
        for (std::size_t size : {std::size_t{1} << 20, (std::size_t{3} << 20) + 12345}) {
            SCOPED_TRACE(std::to_string(pieceBytes) + "-byte pieces, " + std::to_string(size) +
                         " bytes");
            const std::uint64_t PIECE = pieceBytes;
            // Zeros early: a dictionary that claimed more than the bytes before a
            // piece would have deflate reach into whatever its buffer held.
            std::string plain = noiseBytes(5000, 7) + std::string(20000, '\0') + mixed(size);
            plain.resize(size);
            put(release / "data/big.pak", plain);
            put(release / "small.txt", "below the bound");
            publishOk(options(PIECE));
            ASSERT_FALSE(fs::exists(out / "small.txt.rvk-pieces"));
            std::string stream = readFile((out / "data/big.pak").string()).value_or("");
            expectOneStreamOf(stream, plain);
            PieceIndex index = indexOf("data/big.pak");
            EXPECT_EQ(index.pieceBytes, PIECE);
            EXPECT_EQ(index.fileSize, plain.size());
            EXPECT_EQ(index.fileCrc, updateCrc32(0, plain.data(), plain.size()));
            EXPECT_EQ(index.streamSize, stream.size());
            ASSERT_EQ(index.pieces.size(), (size + PIECE - 1) / PIECE);
            for (const PieceRecord& piece : index.pieces) {
                SCOPED_TRACE(piece.fileOffset);
                std::string_view bytes(plain.data() + piece.fileOffset, piece.fileLength);
                std::size_t dictionary = std::min<std::uint64_t>(piece.fileOffset, 32768);
                auto inflated = inflateAlone(
                    std::string_view(stream).substr(piece.streamOffset, piece.streamLength),
                    std::string_view(plain).substr(piece.fileOffset - dictionary, dictionary),
                    piece.fileLength);
                ASSERT_TRUE(inflated.has_value());
                EXPECT_TRUE(*inflated == bytes);
                EXPECT_EQ(piece.crc, updateCrc32(0, bytes.data(), bytes.size()));
                EXPECT_EQ(piece.rolling,
                          RollingSum(piece.fileLength)
                              .of(reinterpret_cast<const unsigned char*>(bytes.data())));
            }
        }
}

// Words picked at random from a small vocabulary: text that deflate finds matches in
// everywhere, so a piece inside a segment always reaches back into its window.
std::string wordText(std::size_t length) {
    static const char* const WORDS[] = {"unit ",    "tower ", "river ",  "sword ",  "castle ",
                                        "forest ",  "gold ",  "archer ", "bridge ", "dragon ",
                                        "village ", "stone ", "road ",   "mage ",   "shield "};
    std::string text;
    std::uint32_t state = 12345;
    while (text.size() < length) {
        state = state * 1103515245u + 12345u;
        text += WORDS[(state >> 16) % std::size(WORDS)];
    }
    text.resize(length);
    return text;
}

// Raw inflate of deflated by a fresh inflater with no window: the bytes, or zlib's error.
struct Inflated {
    std::string bytes;
    std::string error;  // empty when it inflated
};
Inflated inflateWithoutWindow(std::string_view deflated, std::size_t expected) {
    z_stream z{};
    Inflated result;
    if (inflateInit2(&z, -15) != Z_OK) {
        result.error = "inflateInit2";
        return result;
    }
    result.bytes.assign(expected + 1, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(deflated.data()));
    z.avail_in = static_cast<uInt>(deflated.size());
    z.next_out = reinterpret_cast<Bytef*>(result.bytes.data());
    z.avail_out = static_cast<uInt>(result.bytes.size());
    int status = inflate(&z, Z_SYNC_FLUSH);
    if (status != Z_OK && status != Z_STREAM_END) {
        result.error = z.msg != nullptr ? z.msg : "zlib error " + std::to_string(status);
    } else if (z.avail_in != 0) {
        result.error = "input left over";
    }
    result.bytes.resize(result.bytes.size() - z.avail_out);
    inflateEnd(&z);
    return result;
}

// A segment starts at the first piece and at each piece that is the first to begin at or
// past a multiple of SEGMENT_BYTES; its first piece inflates with no window, the segment
// with one inflater from there, and every other piece needs the bytes before it. The
// stream stays one zlib stream, the same whatever the threads.
TEST_F(PieceIndexPublishTest, SegmentsInflateAloneAndPiecesInsideThemNeedTheirWindow) {
    constexpr std::size_t SEGMENT = SEGMENT_BYTES;
    static_assert(SEGMENT % PIECE == 0 && SEGMENT % (96 << 10) != 0,
                  "the cases below are cut for segments of whole 64 KiB pieces");
    struct Case {
        std::uint64_t pieceBytes;
        std::size_t fileSize;
        std::size_t segments;
    };
    const Case cases[] = {
        {PIECE_BYTES_MIN, 3 * SEGMENT + 12345, 4},  // pieces shorter than the window
        {PIECE, 3 * SEGMENT, 3},                    // whole segments: an empty final block
        {PIECE, 3 * SEGMENT + 12345, 4},
        {96 << 10, 3 * SEGMENT + 12345, 4},     // pieces that do not divide a segment
        {SEGMENT, 3 * SEGMENT + 12345, 4},      // a piece per segment
        {2 * SEGMENT, 5 * SEGMENT + 12345, 3},  // pieces bigger than a segment
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.pieceBytes) + "-byte pieces, " + std::to_string(c.fileSize) +
                     " bytes");
        fs::remove_all(out);
        const std::string plain = wordText(c.fileSize);
        put(release / "big.pak", plain);
        PublishOptions many = options(c.pieceBytes, 8);
        many.level = 6;  // level 9 spends long on text this repetitive, for the same segments
        PublishOptions one = many;
        one.jobs = 1;
        publishOk(many);
        const std::string stream = readFile((out / "big.pak").string()).value_or("");
        fs::remove_all(out);
        publishOk(one);
        ASSERT_EQ(readFile((out / "big.pak").string()).value_or(""), stream);

        expectOneStreamOf(stream, plain);

        const PieceIndex index = indexOf("big.pak");
        ASSERT_EQ(index.pieceBytes, c.pieceBytes);
        std::vector<std::size_t> starts;  // the pieces that start a segment
        for (std::size_t k = 0; k < index.pieces.size(); ++k) {
            const PieceRecord& piece = index.pieces[k];
            SCOPED_TRACE("piece at " + std::to_string(piece.fileOffset));
            const std::uint64_t nextBoundary =
                k == 0 ? 0 : (index.pieces[k - 1].fileOffset / SEGMENT_BYTES + 1) * SEGMENT_BYTES;
            const Inflated alone = inflateWithoutWindow(
                std::string_view(stream).substr(piece.streamOffset, piece.streamLength),
                piece.fileLength);
            if (piece.fileOffset >= nextBoundary) {
                starts.push_back(k);
                EXPECT_EQ(alone.error, "");
                EXPECT_TRUE(alone.bytes == plain.substr(piece.fileOffset, piece.fileLength));
                EXPECT_EQ(updateCrc32(0, alone.bytes.data(), alone.bytes.size()), piece.crc);
            } else {
                EXPECT_EQ(alone.error, "invalid distance too far back");
            }
        }
        ASSERT_EQ(starts.size(), c.segments);
        starts.push_back(index.pieces.size());
        for (std::size_t s = 0; s + 1 < starts.size(); ++s) {
            const PieceRecord& first = index.pieces[starts[s]];
            const PieceRecord& last = index.pieces[starts[s + 1] - 1];
            SCOPED_TRACE("segment at " + std::to_string(first.fileOffset));
            const std::size_t fileLength = last.fileOffset + last.fileLength - first.fileOffset;
            const Inflated segment = inflateWithoutWindow(
                std::string_view(stream).substr(
                    first.streamOffset, last.streamOffset + last.streamLength - first.streamOffset),
                fileLength);
            EXPECT_EQ(segment.error, "");
            EXPECT_TRUE(segment.bytes == plain.substr(first.fileOffset, fileLength));
        }
    }
}

// The pieces of one stream: the publish's size for an indexed file, doubled
// while the index would list too many; at least COMPRESS_PIECE_BYTES without one.
TEST(StreamPieceBytesTest, FollowsThePublishSizeWithinTheIndexBound) {
    constexpr std::uint64_t MAX = PIECE_INDEX_MAX_PIECES;
    struct Case {
        std::uint64_t fileSize, pieceBytes;
        bool indexed;
        std::uint64_t expected;
    };
    const Case cases[] = {
        {1 << 20, 64 << 10, true, 64 << 10},
        {MAX * (64 << 10), 64 << 10, true, 64 << 10},
        {MAX * (64 << 10) + 1, 64 << 10, true, 128 << 10},
        {std::uint64_t{3260583542}, 16 << 10, true, 64 << 10},
        {std::uint64_t{1} << 50, 64 << 10, true, PIECE_BYTES_MAX},
        {1 << 20, 64 << 10, false, COMPRESS_PIECE_BYTES},
        {1 << 20, 4 << 20, false, 4 << 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.fileSize) + " bytes, pieces of " +
                     std::to_string(c.pieceBytes) + (c.indexed ? ", indexed" : ""));
        EXPECT_EQ(streamPieceBytes(c.fileSize, c.pieceBytes, c.indexed), c.expected);
    }
}

TEST_F(PieceIndexPublishTest, IndexIsTheSameWhateverTheThreads) {
    put(release / "big.pak", mixed((2 << 20) + 999));
    publishOk(options(PIECE, 1));
    std::string one = readFile((out / "big.pak.rvk-pieces").string()).value_or("");
    fs::remove_all(out);
    publishOk(options(PIECE, 4));
    EXPECT_EQ(readFile((out / "big.pak.rvk-pieces").string()).value_or(""), one);
    EXPECT_FALSE(one.empty());
}

TEST_F(PieceIndexPublishTest, IndexFollowsItsStreamThroughRepublishes) {
    put(release / "big.pak", mixed(1 << 20));
    put(release / "gone.pak", mixed(600000));
    publishOk(options());
    ASSERT_TRUE(fs::exists(out / "gone.pak.rvk-pieces"));
    std::string first = readFile((out / "big.pak.rvk-pieces").string()).value_or("");

    // Unchanged: stream and index kept; a lost index makes the stream be written again.
    PublishSummary kept = publishOk(options());
    EXPECT_EQ(kept.compressed.size(), 0u);
    fs::remove(out / "big.pak.rvk-pieces");
    PublishSummary again = publishOk(options());
    EXPECT_EQ(again.compressed, std::vector<std::string>{"big.pak"});
    EXPECT_EQ(readFile((out / "big.pak.rvk-pieces").string()).value_or(""), first);

    // Another piece size cuts every stream anew.
    PublishSummary recut = publishOk(options(PIECE * 2));
    EXPECT_EQ(recut.compressed.size(), 2u);
    EXPECT_EQ(indexOf("big.pak").pieceBytes, PIECE * 2);

    // A file that left takes its index along; one that shrank below the bound loses it.
    fs::remove(release / "gone.pak");
    put(release / "big.pak", "small now");
    publishOk(options(PIECE * 2));
    EXPECT_FALSE(fs::exists(out / "gone.pak.rvk-pieces"));
    EXPECT_FALSE(fs::exists(out / "gone.pak"));
    EXPECT_FALSE(fs::exists(out / "big.pak.rvk-pieces"));
}

TEST_F(PieceIndexPublishTest, ReleaseFileNamedLikeAnIndexIsRefused) {
    put(release / "big.pak", "x");
    put(release / "big.pak.rvk-pieces", "a forged index");
    PublishSummary summary;
    std::vector<std::string> errors;
    EXPECT_FALSE(publishRelease(options(), summary, errors));
    ASSERT_FALSE(errors.empty());
    EXPECT_NE(errors[0].find("piece index"), std::string::npos) << errors[0];
    EXPECT_EQ(publishNameRefusal("data/x.rvk-pieces"), std::string_view("name of a piece index"));
}

TEST_F(PieceIndexPublishTest, PieceSizeOutOfBoundsIsRefused) {
    put(release / "big.pak", "x");
    for (std::uint64_t bytes : {PIECE_BYTES_MIN - 1, PIECE_BYTES_MAX + 1}) {
        PublishSummary summary;
        std::vector<std::string> errors;
        EXPECT_FALSE(publishRelease(options(bytes), summary, errors)) << bytes;
    }
}

}  // namespace
