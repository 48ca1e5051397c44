/*
 * Writes a piece index as text, reads it back, and hashes windows of file bytes with a polynomial
 * sum. Formatting writes the fields unchecked; parsing recomputes from the header where each piece
 * must lie and stops at the first mismatch. Reading from disk only gathers the bytes and hands
 * them to the parser. After a false result the index may be partly filled.
 */
#include "formats/piece_index.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "base/unique_file.h"

namespace {

constexpr std::string_view FIRST_LINE = "ravelkin-pieces 1\n";
constexpr std::uint64_t ZLIB_HEADER = 2;
constexpr std::uint64_t ZLIB_TRAILER = 4;

// The longest deflate run a piece may take: stored blocks cost 5 bytes per
// 64 KiB, the sync flush 5 more.
std::uint64_t maxDeflatedLength(std::uint64_t pieceLength) {
    // For a 65536-byte piece this allows 65536 + 64 + 64 = 65664; the constant keeps room for
    // overhead when a short last piece makes the division give 0.
    return pieceLength + pieceLength / 1024 + 64;
}

// Reads space-separated decimal numbers of one line, the line end included.
class LineReader {
  public:
    explicit LineReader(std::string_view text) : text_(text) {}
    // Takes exactly count numbers with one space between them. After false, pos_ and some values
    // may already have moved on, so a line cannot be retried.
    bool line(std::uint64_t* values, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            const char* first = text_.data() + pos_;
            const char* last = text_.data() + text_.size();
            auto [end, ec] = std::from_chars(first, last, values[i]);
            // A number that overflows 64 bits or ends the text is refused, the latter also keeping
            // text_[pos_] below in range. "0" passes but "07" fails, so each number has one
            // spelling.
            if (ec != std::errc() || end == first || end == last ||
                (end - first > 1 && *first == '0')) {
                return false;
            }
            pos_ = static_cast<std::size_t>(end - text_.data());
            if (text_[pos_] != (i + 1 < count ? ' ' : '\n')) {
                return false;
            }
            ++pos_;
        }
        return true;
    }
    bool atEnd() const { return pos_ == text_.size(); }

  private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

}  // namespace

std::string formatPieceIndex(const PieceIndex& index) {
    std::string text(FIRST_LINE);
    text += std::to_string(index.pieceBytes) + " " + std::to_string(index.fileSize) + " " +
            std::to_string(index.fileCrc) + " " + std::to_string(index.streamSize) + " " +
            std::to_string(index.pieces.size()) + "\n";
    // The field order here must match v[0] to v[5] in parsePieceIndex.
    for (const PieceRecord& piece : index.pieces) {
        text += std::to_string(piece.fileOffset) + " " + std::to_string(piece.fileLength) + " " +
                std::to_string(piece.streamOffset) + " " + std::to_string(piece.streamLength) +
                " " + std::to_string(piece.crc) + " " + std::to_string(piece.rolling) + "\n";
    }
    return text;
}

bool parsePieceIndex(std::string_view text, PieceIndex& index, std::string& error) {
    index = {};
    if (text.size() > PIECE_INDEX_MAX_BYTES) {
        error = "the index is too large";
        return false;
    }
    if (text.substr(0, FIRST_LINE.size()) != FIRST_LINE) {
        error = "not a piece index";
        return false;
    }
    LineReader reader(text.substr(FIRST_LINE.size()));
    std::uint64_t header[5] = {};
    if (!reader.line(header, 5)) {
        error = "the index header is malformed";
        return false;
    }
    index.pieceBytes = header[0];
    index.fileSize = header[1];
    index.streamSize = header[3];
    const std::uint64_t count = header[4];
    // The tests before the count keep fileSize - 1 from wrapping and the division from a zero
    // divisor. The count is the quotient rounded up: 131073 bytes in pieces of 65536 give 131072 /
    // 65536 + 1 = 3, the last of one byte.
    if (header[2] > UINT32_MAX || index.pieceBytes < PIECE_BYTES_MIN ||
        index.pieceBytes > PIECE_BYTES_MAX || index.fileSize == 0 ||
        count > PIECE_INDEX_MAX_PIECES || count != (index.fileSize - 1) / index.pieceBytes + 1) {
        error = "the index header is out of bounds";
        return false;
    }
    index.fileCrc = static_cast<std::uint32_t>(header[2]);
    index.pieces.reserve(count);
    std::uint64_t streamAt = ZLIB_HEADER;
    for (std::uint64_t i = 0; i < count; ++i) {
        std::uint64_t v[6] = {};
        if (!reader.line(v, 6)) {
            error = "piece line " + std::to_string(i) + " is malformed";
            return false;
        }
        PieceRecord piece{v[0], v[1], v[2], v[3], static_cast<std::uint32_t>(v[4]), v[5]};
        // The exact count keeps offset below fileSize, so the subtraction cannot wrap; only the
        // last piece can come out shorter.
        const std::uint64_t offset = i * index.pieceBytes;
        const std::uint64_t length = std::min(index.pieceBytes, index.fileSize - offset);
        // The checksum is tested as v[4], because piece.crc has already been cut to 32 bits.
        if (piece.fileOffset != offset || piece.fileLength != length ||
            piece.streamOffset != streamAt || piece.streamLength == 0 ||
            piece.streamLength > maxDeflatedLength(length) || v[4] > UINT32_MAX) {
            error = "piece " + std::to_string(i) + " does not follow its neighbours";
            return false;
        }
        streamAt += piece.streamLength;
        index.pieces.push_back(piece);
    }
    if (!reader.atEnd()) {
        error = "bytes after the last piece";
        return false;
    }
    if (streamAt + ZLIB_TRAILER != index.streamSize) {
        error = "the pieces do not fill the stream";
        return false;
    }
    return true;
}

bool readPieceIndexFile(const std::string& path, PieceIndex& index, std::string& error) {
    UniqueFile file(std::fopen(path.c_str(), "rb"));
    if (file == nullptr) {
        error = "the index cannot be read";
        return false;
    }
    // Grown as it is read, up to one byte past the bound: an index is mostly a
    // few KiB, and a buffer of the bound's 5 MiB made for each cost more than
    // the inflation of a file of a few hundred KiB.
    std::string text;
    constexpr std::size_t CHUNK = 64 << 10;
    // The one byte past the bound lets parsePieceIndex tell an oversized file from one that just
    // fits.
    while (text.size() <= PIECE_INDEX_MAX_BYTES) {
        const std::size_t at = text.size();
        text.resize(at + std::min(CHUNK, PIECE_INDEX_MAX_BYTES + 1 - at));
        const std::size_t got = std::fread(text.data() + at, 1, text.size() - at, file.get());
        text.resize(at + got);
        if (got == 0 || std::ferror(file.get())) {
            break;
        }
    }
    // Without this test, what was read before an error would be parsed as if it were the whole
    // file.
    if (std::ferror(file.get())) {
        error = "the index cannot be read";
        return false;
    }
    return parsePieceIndex(text, index, error);
}

// Squares base once per bit of the length and multiplies in the powers whose bit is set: a window
// of 5 (binary 101) gives BASE * BASE^4. Unsigned wraparound supplies the modulo.
RollingSum::RollingSum(std::uint64_t windowBytes) : windowBytes_(windowBytes), outFactor_(1) {
    std::uint64_t base = BASE;
    for (std::uint64_t e = windowBytes; e > 0; e >>= 1) {
        if (e & 1) {
            outFactor_ *= base;
        }
        base *= base;
    }
}

// The first byte ends up weighted by BASE^(windowBytes - 1), which roll raises once more before
// subtracting it with outFactor_. Adding 1 makes zero bytes count too.
std::uint64_t RollingSum::of(const unsigned char* data) const {
    std::uint64_t sum = 0;
    for (std::uint64_t i = 0; i < windowBytes_; ++i) {
        sum = sum * BASE + (data[i] + 1u);
    }
    return sum;
}
