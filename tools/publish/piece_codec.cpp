/*
 * Compresses one piece of a file on its own and verifies the result by inflating it again.
 * deflatePiece primes zlib with the source bytes before the piece, so matches can reach back
 * across the cut, and ends the output so that the next piece can follow directly. checkPiece must
 * be given the same PieceInput, because its dictionary and last flag decide how the bytes decode
 * and how they have to end. The checksums it returns come from the inflated bytes, after every
 * check has passed.
 */
#include "publish/piece_codec.h"

#include <zlib.h>
#include <cstring>

#include "formats/file_digest.h"
#include "publish/zlib_stream.h"

namespace {

// inflate's data_type after a Z_BLOCK return: bits left unused in the last byte taken, and
// whether it stopped between two blocks, or is inside (or past) the final one.
constexpr int UNUSED_BITS = 7;
constexpr int IN_FINAL_BLOCK = 64;
constexpr int BETWEEN_BLOCKS = 128;

}  // namespace

bool deflatePiece(const PieceInput& piece, int level, std::vector<unsigned char>& deflated) {
    DeflateOwner deflater;
    // Negative window bits mean raw deflate: no zlib header or trailer, which would break up the
    // joined stream if each piece carried its own.
    if (deflateInit2(&deflater.stream, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        return false;
    }
    deflater.active = true;
    if (piece.dictionaryLength > 0 &&
        deflateSetDictionary(&deflater.stream, piece.dictionary,
                             static_cast<uInt>(piece.dictionaryLength)) != Z_OK) {
        return false;
    }
    // Only a first size: the loop below doubles the buffer when it proves too small.
    deflated.resize(deflateBound(&deflater.stream, piece.length) + 64);
    deflater.stream.next_in = const_cast<unsigned char*>(piece.data);
    deflater.stream.avail_in = static_cast<uInt>(piece.length);
    std::size_t produced = 0;
    const int flush = piece.last ? Z_FINISH : Z_SYNC_FLUSH;
    for (;;) {
        deflater.stream.next_out = deflated.data() + produced;
        deflater.stream.avail_out = static_cast<uInt>(deflated.size() - produced);
        int status = deflate(&deflater.stream, flush);
        // next_out plus avail_out is always the buffer's end, so this counts all output so far,
        // including that of earlier passes.
        produced = deflated.size() - deflater.stream.avail_out;
        if (status == Z_STREAM_ERROR) {
            return false;
        }
        // A sync flush is complete only when the input is used up and output room is left; a full
        // buffer may mean zlib still holds bytes. deflate is then called again with the same flush
        // value, as zlib requires.
        bool done = piece.last ? status == Z_STREAM_END
                               : deflater.stream.avail_in == 0 && deflater.stream.avail_out > 0;
        if (done) {
            break;
        }
        deflated.resize(deflated.size() * 2);
    }
    deflated.resize(produced);
    return true;
}

bool checkPiece(const PieceInput& piece, const unsigned char* deflated, std::size_t deflatedLength,
                std::vector<unsigned char>& scratch, PieceSums& sums, std::string& error) {
    InflateOwner inflater;
    if (inflateInit2(&inflater.stream, -15) != Z_OK) {
        error = "cannot start inflate";
        return false;
    }
    inflater.active = true;
    if (piece.dictionaryLength > 0 &&
        inflateSetDictionary(&inflater.stream, piece.dictionary,
                             static_cast<uInt>(piece.dictionaryLength)) != Z_OK) {
        error = "cannot prime inflate";
        return false;
    }
    // One byte more than the piece, so that a piece inflating to more is seen.
    scratch.resize(piece.length + 1);
    z_stream& z = inflater.stream;
    z.next_in = const_cast<unsigned char*>(deflated);
    z.avail_in = static_cast<uInt>(deflatedLength);
    z.next_out = scratch.data();
    z.avail_out = static_cast<uInt>(scratch.size());
    // Z_BLOCK stops at every block boundary and leaves there, when the input is
    // used up, the state where it ended. The last piece is read to its end.
    const int flush = piece.last ? Z_NO_FLUSH : Z_BLOCK;
    int status = Z_OK;
    // Input that runs out before the final block leaves status at Z_OK, which the check for the
    // last piece catches below.
    while (z.avail_in > 0 && z.avail_out > 0) {
        status = inflate(&z, flush);
        if (status == Z_STREAM_END) {
            break;
        }
        if (status != Z_OK) {
            error = std::string("the piece is no valid deflate data (") +
                    (z.msg ? z.msg : "zlib error " + std::to_string(status)) + ")";
            return false;
        }
    }
    const std::size_t produced = scratch.size() - z.avail_out;
    // The length is compared first, so memcmp runs only when scratch holds exactly that many
    // inflated bytes.
    if (produced != piece.length || std::memcmp(scratch.data(), piece.data, piece.length) != 0) {
        error = "the piece does not inflate to its source bytes";
        return false;
    }
    if (z.avail_in != 0) {
        error = "the piece has bytes after its end";
        return false;
    }
    // For a piece in the middle, a data_type of 128 passes: between blocks, not in the final one,
    // no bits left over. 131 fails, because 3 unused bits mean the next piece would not start on a
    // byte boundary.
    if (piece.last) {
        if (status != Z_STREAM_END) {
            error = "the last piece does not end with the final block";
            return false;
        }
    } else if (status == Z_STREAM_END || (z.data_type & IN_FINAL_BLOCK) != 0 ||
               (z.data_type & BETWEEN_BLOCKS) == 0 || (z.data_type & UNUSED_BITS) != 0) {
        error = "the piece does not end between two blocks on a byte boundary";
        return false;
    }
    sums.crc = updateCrc32(0, scratch.data(), produced);
    // Adler-32 starts from 1, so an empty piece gives 1.
    sums.adler =
        static_cast<std::uint32_t>(adler32(1, scratch.data(), static_cast<uInt>(produced)));
    return true;
}
