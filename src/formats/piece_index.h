// The piece index the publisher puts beside a big stream: where every piece of the file lies in the
// stream, and the sums that find it in an older copy of the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "formats/entry_name.h"  // PIECE_INDEX_SUFFIX

// The publisher's defaults: pieces of PIECE_BYTES_DEFAULT, an index for files
// of at least PIECE_INDEX_MIN_FILE bytes. A 64-byte change then costs one
// piece, about 64 KiB, and a rewritten MiB about 1 MiB more than it; smaller
// pieces save little more (most of a patch is then its small files fetched
// whole), and 64 KiB is the smallest piece updaters before them read.
inline constexpr std::uint64_t PIECE_BYTES_DEFAULT = 64 << 10;
inline constexpr std::uint64_t PIECE_INDEX_MIN_FILE = 2 * PIECE_BYTES_DEFAULT;
// Bounds an index must keep to be read at all.
inline constexpr std::uint64_t PIECE_BYTES_MIN = 4 << 10;
inline constexpr std::uint64_t PIECE_BYTES_MAX = 16 << 20;
inline constexpr std::size_t PIECE_INDEX_MAX_PIECES = 1 << 16;
inline constexpr std::size_t PIECE_INDEX_MAX_BYTES = 96 + 80 * PIECE_INDEX_MAX_PIECES;

// One piece: its bytes in the file, its raw deflate bytes in the stream
// (starting on a byte boundary with a fresh block, inflating alone given the
// 32 KiB of file before it), the CRC-32 and the rolling sum of its file bytes.
struct PieceRecord {
    std::uint64_t fileOffset = 0;
    std::uint64_t fileLength = 0;
    std::uint64_t streamOffset = 0;
    std::uint64_t streamLength = 0;
    std::uint32_t crc = 0;
    std::uint64_t rolling = 0;
};

struct PieceIndex {
    std::uint64_t pieceBytes = 0;  // every piece but the last has this length
    std::uint64_t fileSize = 0;
    std::uint32_t fileCrc = 0;
    std::uint64_t streamSize = 0;  // zlib header, the pieces, the Adler-32 trailer
    std::vector<PieceRecord> pieces;
};

// The index as text: a fixed first line, a header line, then one line per
// piece, all numbers in decimal. The same index gives the same bytes.
std::string formatPieceIndex(const PieceIndex& index);

// Reads an index and checks that it describes a whole stream consistently:
// the bounds above, pieces of pieceBytes back to back over the file, their
// deflate bytes back to back from the end of the zlib header to the start of
// the trailer, each of a plausible length. False with a short reason; an
// index that passes may still lie about the bytes, which only a check of what
// they inflate to can tell.
bool parsePieceIndex(std::string_view text, PieceIndex& index, std::string& error);

// parsePieceIndex of the file at path, read only up to the size bound.
bool readPieceIndexFile(const std::string& path, PieceIndex& index, std::string& error);

// The rolling sum of a window of bytes: a polynomial hash modulo 2^64, so that
// moving the window by one byte costs two multiplications.
class RollingSum {
  public:
    explicit RollingSum(std::uint64_t windowBytes);
    // The sum of exactly windowBytes bytes.
    std::uint64_t of(const unsigned char* data) const;
    // The sum after the window drops `out` at its front and takes `in` at its back.
    std::uint64_t roll(std::uint64_t sum, unsigned char out, unsigned char in) const {
        return sum * BASE + (in + 1u) - (out + 1u) * outFactor_;
    }

  private:
    static constexpr std::uint64_t BASE = 0x100000001B3ull;
    std::uint64_t windowBytes_;
    std::uint64_t outFactor_;  // BASE^windowBytes
};
