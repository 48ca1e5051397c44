// Which pieces of a new file an older copy of it already holds, and where.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "formats/piece_index.h"

struct PieceSource {
    bool local = false;           // the old file holds the piece's bytes ...
    std::uint64_t oldOffset = 0;  // ... from here
};

// For every piece of the index, whether the file at oldPath holds its bytes:
// first at the piece's own offset, then anywhere (a rolling sum over the old
// file, each hit confirmed by the piece's CRC-32), so that bytes inserted or
// removed before a piece do not make it "changed"; a short last piece is
// looked for after the piece before it and at the old file's end. Reads the old file through
// fixed buffers of about twice the piece size, and confirms at most a bounded
// number of hits, so a file built to collide costs no more than a few reads of
// it. False when the old file cannot be read (then nothing is local).
bool matchPieces(const std::string& oldPath, const PieceIndex& index,
                 std::vector<PieceSource>& sources);
