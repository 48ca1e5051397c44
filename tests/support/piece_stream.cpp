/*
 * Builds one zlib stream out of separately deflated pieces, plus the index that locates and checks
 * each piece. Threads first deflate the pieces into their own slots; then one thread joins them in
 * file order, as a piece's stream offset depends on the lengths of all those before it. The
 * whole-file checksums and the stream size come last.
 */
#include "support/piece_stream.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t WINDOW_BYTES = 32 << 10;

std::string deflatePiece(std::string_view file, std::size_t offset, std::size_t length, bool primed,
                         bool last, int level) {
    z_stream z{};
    // The negative window size asks for raw deflate with a 32 KiB window: no header and no
    // checksum per piece, so the outputs can be joined into one stream.
    if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2");
    }
    if (primed && offset > 0) {
        // Near the start of the file there is less than a full window: a piece at offset 4096 gets
        // only those 4096 bytes.
        const std::size_t windowBytes = std::min(WINDOW_BYTES, offset);
        const auto* window = reinterpret_cast<const Bytef*>(file.data() + offset - windowBytes);
        deflateSetDictionary(&z, window, static_cast<uInt>(windowBytes));
    }
    std::string out(deflateBound(&z, static_cast<uLong>(length)) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(file.data() + offset));
    z.avail_in = static_cast<uInt>(length);
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    // A sync flush ends on a byte boundary without a final block, so the next piece can follow
    // directly. Only the last piece closes the deflate data.
    const int result = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
    // After a sync flush, Z_OK alone does not prove that all output was written; room left in the
    // buffer does.
    const bool whole = last ? result == Z_STREAM_END : result == Z_OK && z.avail_out > 0;
    out.resize(out.size() - z.avail_out);
    deflateEnd(&z);
    if (!whole || z.avail_in != 0) {
        throw std::runtime_error("deflate");
    }
    return out;
}

}  // namespace

PieceStream makePieceStream(std::string_view file, std::uint64_t pieceBytes,
                            std::uint64_t segmentBytes, int level, unsigned threads) {
    PieceStream made;
    PieceIndex& index = made.index;
    index.pieceBytes = pieceBytes;
    index.fileSize = file.size();
    // Rounds up, so 20000 bytes in pieces of 4096 make 5. An empty file would give 0, but the
    // stream still needs a final block, hence at least 1.
    const std::size_t count = std::max<std::size_t>(
        1, static_cast<std::size_t>((file.size() + pieceBytes - 1) / pieceBytes));
    std::vector<std::string> deflated(count);
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        // The atomic counter hands each index to one thread, and a thread writes only to that
        // slot, so the vector needs no lock.
        for (std::size_t i = next++; i < count; i = next++) {
            const std::size_t offset = i * pieceBytes;
            const std::size_t length = std::min<std::size_t>(pieceBytes, file.size() - offset);
            // With pieces of 4096 and segments of 8192, the pieces at 0, 8192 and 16384 start
            // without a window and those at 4096 and 12288 are primed.
            const bool primed = segmentBytes == 0 ? offset > 0 : offset % segmentBytes != 0;
            deflated[i] = deflatePiece(file, offset, length, primed, i + 1 == count, level);
        }
    };
    std::vector<std::thread> helpers;
    // Counts from 1 because the calling thread works too: with threads at 0 or 1 no helper starts.
    for (unsigned i = 1; i < std::min<std::size_t>(threads, count); ++i) {
        helpers.emplace_back(work);
    }
    work();
    for (std::thread& helper : helpers) {
        helper.join();
    }
    // Stream offsets include these two header bytes, so the first piece starts at 2.
    made.stream = "\x78\xDA";
    for (std::size_t i = 0; i < count; ++i) {
        PieceRecord piece;
        piece.fileOffset = i * pieceBytes;
        piece.fileLength = std::min<std::uint64_t>(pieceBytes, file.size() - piece.fileOffset);
        piece.streamOffset = made.stream.size();
        piece.streamLength = deflated[i].size();
        const auto* bytes = reinterpret_cast<const Bytef*>(file.data() + piece.fileOffset);
        piece.crc =
            static_cast<std::uint32_t>(crc32(0, bytes, static_cast<uInt>(piece.fileLength)));
        piece.rolling = RollingSum(piece.fileLength).of(bytes);
        index.pieces.push_back(piece);
        made.stream += deflated[i];
        // Frees the piece's memory at once, so the stream does not grow beside a full second copy.
        std::string().swap(deflated[i]);
    }
    uLong adler = adler32(0, nullptr, 0);
    uLong crc = crc32(0, nullptr, 0);
    for (std::size_t at = 0; at < file.size();) {
        // zlib takes lengths as uInt, so a large file is summed in chunks of at most 1 GiB, each
        // continuing from the running values.
        const auto chunk = static_cast<uInt>(std::min<std::size_t>(1 << 30, file.size() - at));
        adler = adler32(adler, reinterpret_cast<const Bytef*>(file.data() + at), chunk);
        crc = crc32(crc, reinterpret_cast<const Bytef*>(file.data() + at), chunk);
        at += chunk;
    }
    // The zlib format stores the Adler-32 with its most significant byte first.
    for (int shift = 24; shift >= 0; shift -= 8) {
        made.stream += static_cast<char>((adler >> shift) & 0xFF);
    }
    index.fileCrc = static_cast<std::uint32_t>(crc);
    // Taken after the checksum is appended, so the size covers header, pieces and trailer.
    index.streamSize = made.stream.size();
    return made;
}
