// Rebuilding a new file from the pieces an older copy holds and the deflate bytes fetched for the
// rest.
#pragma once

#include <string>
#include <vector>

#include "formats/piece_index.h"
#include "update/piece_match.h"

// Writes the file the index describes into targetPath (created anew), piece by
// piece in order: a local piece copied from oldPath at its source offset, any
// other inflated from fetchedPath, which holds the deflate bytes of those
// pieces back to back, by a raw inflater primed with the 32 KiB written before
// it. Every piece must come to exactly its length and CRC-32, and a fetched
// one must use exactly its deflate bytes; the first that does not stops the
// rebuild. Streams through fixed buffers. False with a short reason.
bool rebuildFromPieces(const std::string& oldPath, const PieceIndex& index,
                       const std::vector<PieceSource>& sources, const std::string& fetchedPath,
                       const std::string& targetPath, std::string& error);
