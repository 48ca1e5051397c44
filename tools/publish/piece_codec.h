// One piece of a file as a raw deflate run that joins its neighbours into one zlib stream, and
// the check that proves it does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// A piece of the source and the up to 32 KiB of source right before it.
struct PieceInput {
    const unsigned char* dictionary = nullptr;
    std::size_t dictionaryLength = 0;
    const unsigned char* data = nullptr;
    std::size_t length = 0;
    bool last = false;  // the file's final piece
};

// The 32 KiB window deflate and inflate share: a piece's dictionary is at most this long.
inline constexpr std::size_t DEFLATE_WINDOW = 32 * 1024;

// Raw deflate (window 32 KiB) of piece.data at level, primed with the
// dictionary. A piece that is not the last ends with a sync flush (an empty
// stored block: byte-aligned, no final block), the last one with the final
// block. Output replaces `deflated`. False when zlib fails.
bool deflatePiece(const PieceInput& piece, int level, std::vector<unsigned char>& deflated);

// What a checked piece inflates to.
struct PieceSums {
    std::uint32_t crc = 0;    // CRC-32 of the piece's bytes
    std::uint32_t adler = 1;  // Adler-32 of the piece's bytes
};

// Inflates `deflated` with a raw inflater primed with piece.dictionary and
// proves that it can stand at this place in a zlib stream: it inflates to
// exactly piece.data, byte for byte, and uses every byte given; a last piece
// ends with the final block, any other piece ends between two blocks on a byte
// boundary with no final block seen, so the next piece starts where a single
// inflater would continue. scratch is a reusable buffer. Fills sums from the
// inflated bytes. False with a message.
bool checkPiece(const PieceInput& piece, const unsigned char* deflated, std::size_t deflatedLength,
                std::vector<unsigned char>& scratch, PieceSums& sums, std::string& error);
