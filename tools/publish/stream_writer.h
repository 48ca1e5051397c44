// One file's digest, its zlib stream (RFC 1950, written with deflate and checked piece by piece),
// and the check of a stream written earlier.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include <vector>

#include "base/unique_fd.h"
#include "formats/piece_index.h"

// Called with the count of source bytes just handled, for the progress bar.
//
// The functions below stop early once cancel is set (an error elsewhere fails the
// publish anyway): they return false with error left empty, since the stop is no fault
// of their file; any other failure comes with a message.
using ByteProgress = std::function<void(std::uint64_t)>;

// compressFile deflates a file in pieces of this size (see there).
inline constexpr std::uint64_t COMPRESS_PIECE_BYTES = 1 << 20;

// compressFile starts a segment at the first piece and, for each multiple of this size in the
// file, at the first piece that starts at or past it (with pieces that divide it: every piece
// at such an offset; with bigger pieces: every piece). A segment's first piece is
// deflated with no dictionary and no piece of a segment reaches back before its start, so
// segments inflate alone, on as many cores as there are, while the stream stays one zlib
// stream. The price, one fresh window per MiB, is small: on three games' released data
// their streams grew by less than 0.07 %.
inline constexpr std::uint64_t SEGMENT_BYTES = 256 << 10;

// How compressFile cuts a file into pieces, and where it reports them.
struct PieceOptions {
    std::size_t pieceBytes = COMPRESS_PIECE_BYTES;  // PIECE_BYTES_MIN..PIECE_BYTES_MAX
    std::vector<PieceRecord>* pieces = nullptr;     // when given: every piece, in order
};

struct SourceDigest {
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
};

struct StreamResult {
    SourceDigest source;  // what was read while compressing
    std::uint64_t compressedSize = 0;
};

// CRC-32 (zlib-compatible, the same function as the local check) and length of a file, read in
// large blocks. False with a message.
bool digestSource(const std::string& path, SourceDigest& digest, const ByteProgress& progress,
                  const std::atomic<bool>& cancel, std::string& error);

// Compresses source into a new file target: one zlib stream (RFC 1950, 32 KiB
// window) at the given deflate level (0-9), deflated in pieces (1 MiB unless
// pieceOptions say otherwise; see there) cut in segments (SEGMENT_BYTES) on up to
// `threads` threads while the file is read and written in order. Every piece
// is inflated back and compared with its source bytes before it is written,
// and the written file is read back and compared with what was checked, so on
// success the target is known to inflate to result.source (the CRC-32 and
// length of the bytes read). Memory stays at about 5 MiB per thread whatever
// the size; the same input and level give the same bytes whatever the thread
// count. The target is fsynced, or, when syncLater is given, left open in it for
// the caller's syncAndClose (so that the disk can catch up while other files are
// compressed). False with a message; a partial target is removed.
bool compressFile(const std::string& source, const std::string& target, int level, unsigned threads,
                  StreamResult& result, const ByteProgress& progress,
                  const std::atomic<bool>& cancel, std::string& error,
                  UniqueFd* syncLater = nullptr, const PieceOptions& pieceOptions = {});

// fsync, then close; false with errno set when either fails (a lost write).
bool syncAndClose(UniqueFd& fd);

// Inflates the stream file back and checks that it is one complete zlib stream
// with nothing after it, of exactly expected.size bytes whose CRC-32 is
// expected.crc. Progress counts inflated bytes. False with a message.
bool verifyStream(const std::string& streamPath, const SourceDigest& expected,
                  const ByteProgress& progress, const std::atomic<bool>& cancel,
                  std::string& error);
