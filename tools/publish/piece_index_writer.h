// The piece index the publisher writes beside a big stream, and the check that a kept one still
// fits.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "formats/piece_index.h"
#include "publish/manifest_writer.h"
#include "publish/stream_writer.h"

// The pieces one file's stream is cut in, from the publish's piece size: an
// indexed file takes it, doubled until the file has at most
// PIECE_INDEX_MAX_PIECES pieces (the most an index may list); a file without
// an index is cut only for the threads, in pieces of at least
// COMPRESS_PIECE_BYTES, so that it pays no more block restarts than that.
std::uint64_t streamPieceBytes(std::uint64_t fileSize, std::uint64_t pieceBytes, bool indexed);

// The index of a stream compressFile wrote: its header from the file's digest
// and the stream's size, its pieces as compressFile reported them.
PieceIndex makePieceIndex(std::uint64_t pieceBytes, std::uint64_t fileSize, std::uint32_t fileCrc,
                          std::uint64_t streamSize, std::vector<PieceRecord> pieces);

// True when the index at path reads, keeps every bound and describes the
// stream of line cut in pieces of pieceBytes: what a fresh publish would write
// beside a stream it keeps.
bool pieceIndexFits(const std::string& path, const ManifestLine& line, std::uint64_t pieceBytes);
