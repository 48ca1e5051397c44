// Bringing a stale file up to date from its piece index: only the pieces that changed are
// fetched.
#pragma once

#include <cstdint>

#include "formats/manifest.h"
#include "formats/piece_index.h"

// For a stale entry whose older file is in place: fetches the entry's piece
// index, finds which pieces the old file holds, fetches the others' deflate
// bytes by range, rebuilds the file into "temp" (never in place), checks it as
// a whole fetch is checked (size and CRC-32, SHA-256 when signed) and puts it
// in place by the same rename. True when the file is now the entry's. False
// when the caller is to fetch it whole as ever: no try was made (switched off,
// a file of one piece, no old file, no index published: a 404), or the try failed,
// which is logged once with why.
// The index is advice: whatever it says, nothing of the try stays in the game
// folder, and the file in place is the old one or the new one.
bool updateFromPieces(const ManifestEntry& entry);

// Whether updateFromPieces would try the entry at all (and not leave it to
// the whole fetch at once): piece indexes read, a file big enough, of a size
// that may have an index, and an old copy in place.
bool piecesMayBeTried(const ManifestEntry& entry);

// Whether a file of this size may have an index published, by what this run
// learnt: the publisher indexes every file from one size up.
bool indexMayBePublished(std::int64_t sizeBytes);
// A file of this size had none: nor has any smaller one.
void noteNoPieceIndex(std::int64_t sizeBytes);

// Whether a piece index describes the entry's file and stream (size, CRC-32,
// stream size): an index of another release's file is not used.
bool pieceIndexDescribes(const PieceIndex& index, const ManifestEntry& entry);

// Forgets what the last run learnt of which files have an index; called as a run starts.
void startPieceUpdates();
