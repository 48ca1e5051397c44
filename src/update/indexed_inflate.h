// Inflating a whole fetched stream on several cores, where its piece index says where the pieces lie.
#pragma once

#include <string>

#include "download/transfers.h"
#include "formats/manifest.h"

// Whether the entry's piece index is worth fetching beside its whole body:
// piece indexes read, more than one core, a file of several segments, of a
// size that may have an index published.
bool indexHelpsInflate(const ManifestEntry& entry);

// The transfer of the entry's index into a scratch file of its own (a name no
// entry may have), whole, never resumed.
TransferRequest indexRequest(const ManifestEntry& entry);

// Inflates the entry's fetched stream at downloadPath into target (created
// anew) on several cores, with the index the transfer `index` fetched. True
// when target now holds the whole file, every piece proven by its CRC-32;
// false when the caller is to inflate it the usual way (no index published,
// an index that describes another stream, a piece that did not inflate), with
// target removed. Nothing is logged: the usual way logs what is wrong with
// the stream. The index's scratch file is removed either way.
bool inflateWithIndex(const ManifestEntry& entry, TransferId index, const std::string& downloadPath,
                      const char* target);
