// A big file inflated from its indexed zlib stream on several threads side by side, piece by
// piece, each written at its place in the file.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "formats/piece_index.h"

// Inflates the zlib stream at streamPath, whose piece index is `index`
// (already read and checked against the manifest by the caller), into
// targetPath, created anew and never through a link (base/scratch_file.h),
// on up to `threads` threads (1: none started, all on the caller's; at most
// 16). True when every piece inflated to exactly its length and CRC-32 and
// used exactly its stream bytes (the last ending the deflate stream, every
// other at a block's end), their CRC-32s make the index's file CRC-32, and
// the target holds the whole file, written and closed. False with a short
// reason otherwise: the target is then left for the caller to remove, and
// nothing else was written. The stream's Adler-32 trailer is not checked: the
// pieces' CRC-32s check every byte already. With stop, setting it ends the
// work early (false, "stopped"). Memory: about 1.4 MiB per thread. Every
// thread started is joined before it returns.
//
// progress, when given, is called on the caller's thread only, with the bytes
// of the pieces inflated so far: between the caller's own pieces and while it
// waits for the other threads, at most every 50 ms, and with index.fileSize
// once the file is whole.
using InflateProgress = std::function<void(std::uint64_t inflatedBytes)>;
bool inflatePiecesSideBySide(const std::string& streamPath, const PieceIndex& index,
                             const std::string& targetPath, unsigned threads, std::string& error,
                             const std::atomic<bool>* stop = nullptr,
                             const InflateProgress& progress = {});
