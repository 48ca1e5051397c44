/*
 * Chooses the piece size of a stream, assembles the index that describes its pieces, and tests
 * whether an index already on disk still matches a manifest line and piece size.
 */
#include "publish/piece_index_writer.h"

#include <algorithm>
#include <utility>

std::uint64_t streamPieceBytes(std::uint64_t fileSize, std::uint64_t pieceBytes, bool indexed) {
    if (!indexed) {
        return std::max(pieceBytes, COMPRESS_PIECE_BYTES);
    }
    // The division rounds up: 10 bytes in pieces of 4 give 13 / 4 = 3. Doubling also stops at
    // PIECE_BYTES_MAX, whatever the count is then. pieceBytes must not be 0.
    while (pieceBytes < PIECE_BYTES_MAX &&
           (fileSize + pieceBytes - 1) / pieceBytes > PIECE_INDEX_MAX_PIECES) {
        pieceBytes *= 2;
    }
    // Doubling can overshoot the maximum when the starting size does not divide it evenly.
    return std::min(pieceBytes, PIECE_BYTES_MAX);
}

PieceIndex makePieceIndex(std::uint64_t pieceBytes, std::uint64_t fileSize, std::uint32_t fileCrc,
                          std::uint64_t streamSize, std::vector<PieceRecord> pieces) {
    PieceIndex index;
    index.pieceBytes = pieceBytes;
    index.fileSize = fileSize;
    index.fileCrc = fileCrc;
    index.streamSize = streamSize;
    index.pieces = std::move(pieces);
    return index;
}

bool pieceIndexFits(const std::string& path, const ManifestLine& line, std::uint64_t pieceBytes) {
    PieceIndex index;
    // The message is dropped, since an unreadable index simply counts as one that does not fit.
    std::string ignored;
    return readPieceIndexFile(path, index, ignored) && index.pieceBytes == pieceBytes &&
           index.fileSize == line.size && index.fileCrc == line.crc &&
           index.streamSize == line.compressedSize;
}
