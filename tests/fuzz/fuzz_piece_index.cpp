// Fuzzes the piece index reader: any input is refused or read into an index that keeps every
// bound and writes back to the same bytes (one spelling per index).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_require.h"
#include "formats/piece_index.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    PieceIndex index;
    std::string error;
    if (!parsePieceIndex(text, index, error)) {
        require(!error.empty(), "a refusal says why");
        return 0;
    }
    require(formatPieceIndex(index) == text, "an index writes back to its bytes");
    require(index.pieceBytes >= PIECE_BYTES_MIN && index.pieceBytes <= PIECE_BYTES_MAX,
            "piece size within bounds");
    require(!index.pieces.empty() && index.pieces.size() <= PIECE_INDEX_MAX_PIECES,
            "piece count within bounds");
    std::uint64_t file = 0;
    std::uint64_t stream = 2;
    for (const PieceRecord& piece : index.pieces) {
        require(piece.fileOffset == file && piece.streamOffset == stream, "pieces back to back");
        require(piece.fileLength > 0 && piece.fileLength <= index.pieceBytes,
                "piece length within the piece size");
        require(piece.streamLength > 0, "every piece has deflate bytes");
        file += piece.fileLength;
        stream += piece.streamLength;
    }
    require(file == index.fileSize && stream + 4 == index.streamSize,
            "pieces fill the file and the stream");
    return 0;
}
