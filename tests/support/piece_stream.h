// Indexed zlib streams made as the publisher makes them, for the tests and benchmarks of the
// side-by-side inflate: every piece primed with the 32 KiB before it, or segments whose first
// piece starts with no window.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "formats/piece_index.h"

struct PieceStream {
    std::string stream;  // zlib header 0x78 0xDA, the pieces' deflate bytes, the Adler-32
    PieceIndex index;    // as parsePieceIndex reads it
};

// The stream of file in pieces of pieceBytes: each raw deflate at level,
// primed with the up to 32 KiB of file before it except where its offset is
// a multiple of segmentBytes (0: only the first piece), ended with a sync
// flush, the last with the final block. Pieces are deflated on up to
// `threads` threads (each is independent of the others' output).
PieceStream makePieceStream(std::string_view file, std::uint64_t pieceBytes,
                            std::uint64_t segmentBytes, int level = 9, unsigned threads = 1);
