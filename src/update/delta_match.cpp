/*
 * Finds pieces of an index in an old file and records in sources the offset of those found.
 * matchPieces first compares CRC-32s at the pieces' own offsets; then searchByRollingSum slides a
 * window over the file for the rest, once with the common piece length and again with the last
 * piece's if that differs. The rolling sum picks candidate offsets and a CRC-32 confirms them,
 * while Ring holds just the bytes around the window. A read error clears all matches.
 */
#include "update/delta_match.h"

#include <algorithm>
#include <unordered_map>

#include "update/file_digest.h"
#include "update/file_reader.h"

namespace {

constexpr std::size_t READ_BLOCK = 1 << 20;
constexpr unsigned FILTER_BITS = 20;  // a 128 KiB bit set in front of the table

class OpenFile {
  public:
    explicit OpenFile(const std::string& path) : handle_(openRegularFile(path.c_str(), length_)) {}
    ~OpenFile() {
        if (handle_ != NO_FILE) {
            closeFile(handle_);
        }
    }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    FileHandle handle() const { return handle_; }
    std::uint64_t length() const { return static_cast<std::uint64_t>(length_); }

  private:
    // Declared before handle_, so that this 0 is set before openRegularFile writes the length here
    // and cannot wipe it.
    std::int64_t length_ = 0;
    FileHandle handle_;
};

// The old file through a ring of bytes: the window [pos, pos + window) and what was read ahead.
class Ring {
  public:
    Ring(const OpenFile& file, std::uint64_t window) : file_(file), window_(window) {
        // A power of two, so that offset & mask_ gives a byte's place, with at least 256 KiB
        // beyond the window for reading ahead: a 64 KiB window needs 327680 bytes and gets 524288.
        std::size_t size = 1;
        while (size < window + READ_BLOCK / 4) {
            size <<= 1;
        }
        bytes_.resize(size);
        mask_ = size - 1;
    }
    // Makes every byte before `end` readable, keeping those from `keep` on. False on a read error.
    bool fill(std::uint64_t keep, std::uint64_t end) {
        while (loaded_ < end) {
            // keep must not lie past loaded_. A read may neither overwrite bytes from keep on nor
            // cross the ring's end, so one that wraps takes two turns. At the file's end count is
            // 0, and the call fails.
            std::uint64_t room = bytes_.size() - (loaded_ - keep);
            std::uint64_t at = loaded_ & mask_;
            std::uint64_t count = std::min(
                {room, bytes_.size() - at, file_.length() - loaded_, std::uint64_t{READ_BLOCK}});
            long long got =
                readFileAt(file_.handle(), bytes_.data() + at, static_cast<std::size_t>(count),
                           static_cast<std::int64_t>(loaded_));
            if (got <= 0) {
                return false;
            }
            loaded_ += static_cast<std::uint64_t>(got);
        }
        return true;
    }
    unsigned char at(std::uint64_t offset) const { return bytes_[offset & mask_]; }
    std::uint64_t sumAt(std::uint64_t pos, const RollingSum& sums) const {
        std::uint64_t start = pos & mask_;
        // The sum needs the window in one stretch; one that wraps is copied out first.
        if (start + window_ <= bytes_.size()) {
            return sums.of(bytes_.data() + start);
        }
        std::vector<unsigned char> copy(window_);
        copyWindow(pos, copy.data());
        return sums.of(copy.data());
    }
    std::uint32_t crcAt(std::uint64_t pos) const {
        std::uint64_t start = pos & mask_;
        std::uint64_t first = std::min<std::uint64_t>(window_, bytes_.size() - start);
        std::uint32_t crc = updateCrc32(0, bytes_.data() + start, first);
        // Carries on with the part at the ring's start, empty when the window does not wrap.
        return updateCrc32(crc, bytes_.data(), window_ - first);
    }

  private:
    void copyWindow(std::uint64_t pos, unsigned char* out) const {
        for (std::uint64_t i = 0; i < window_; ++i) {
            out[i] = at(pos + i);
        }
    }
    const OpenFile& file_;
    std::uint64_t window_;
    std::vector<unsigned char> bytes_;
    std::uint64_t mask_ = 0;
    std::uint64_t loaded_ = 0;
};

// Looks for the unmatched pieces of one length anywhere in the old file.
bool searchByRollingSum(const OpenFile& file, const PieceIndex& index, std::uint64_t window,
                        std::vector<PieceSource>& sources) {
    // Pieces with equal sums share an entry, so one confirmed window can settle several.
    std::unordered_map<std::uint64_t, std::vector<std::size_t>> wanted;
    std::vector<bool> filter(std::size_t{1} << FILTER_BITS);
    auto filterSlot = [](std::uint64_t sum) {
        // The sum's top 20 bits pick the bit: a clear one rules the sum out without a table
        // lookup, a set one proves nothing.
        return static_cast<std::size_t>(sum >> (64 - FILTER_BITS));
    };
    for (std::size_t i = 0; i < index.pieces.size(); ++i) {
        if (!sources[i].local && index.pieces[i].fileLength == window) {
            wanted[index.pieces[i].rolling].push_back(i);
            filter[filterSlot(index.pieces[i].rolling)] = true;
        }
    }
    if (wanted.empty() || window > file.length()) {
        return true;
    }
    // A hit costs a CRC-32 of the window: a file built to collide pays a few of them only.
    std::size_t confirmations = 64 + 4 * wanted.size();
    const RollingSum sums(window);
    Ring ring(file, window);
    std::uint64_t pos = 0;
    if (!ring.fill(0, window)) {
        return false;
    }
    std::uint64_t sum = ring.sumAt(0, sums);
    for (;;) {
        if (filter[filterSlot(sum)]) {
            auto hit = wanted.find(sum);
            if (hit != wanted.end()) {
                // With 10 distinct sums, 104 windows are confirmed; the next hit ends the search,
                // and the matches so far stand.
                if (confirmations-- == 0) {
                    return true;
                }
                const std::uint32_t crc = ring.crcAt(pos);
                bool found = false;
                for (std::size_t i : hit->second) {
                    if (!sources[i].local && index.pieces[i].crc == crc) {
                        sources[i] = {true, pos};
                        found = true;
                    }
                }
                if (found) {
                    // Go on after the window, as the next piece likely follows it.
                    pos += window;
                    if (pos + window > file.length() || !ring.fill(pos, pos + window)) {
                        // True when less than a window is left, false when the read failed.
                        return pos + window > file.length();
                    }
                    sum = ring.sumAt(pos, sums);
                    continue;
                }
            }
        }
        if (pos + window >= file.length()) {
            return true;
        }
        // One byte more than the window: roll needs both the byte leaving at pos and the one
        // entering at pos + window.
        if (!ring.fill(pos, pos + window + 1)) {
            return false;
        }
        sum = sums.roll(sum, ring.at(pos), ring.at(pos + window));
        ++pos;
    }
}

}  // namespace

// index.pieces must not be empty, as its last piece is read below. On false, sources still has one
// entry per piece, all reset.
bool matchPieces(const std::string& oldPath, const PieceIndex& index,
                 std::vector<PieceSource>& sources) {
    sources.assign(index.pieces.size(), PieceSource{});
    OpenFile file(oldPath);
    if (file.handle() == NO_FILE) {
        return false;
    }
    std::vector<unsigned char> buffer(READ_BLOCK);
    for (std::size_t i = 0; i < index.pieces.size(); ++i) {
        const PieceRecord& piece = index.pieces[i];
        // In a 250-byte file with 100-byte pieces, the piece at 200 ends this loop; it and those
        // after it are left to the search.
        if (piece.fileOffset + piece.fileLength > file.length()) {
            break;
        }
        std::uint32_t crc = 0;
        if (!crc32OfFileRange(file.handle(), static_cast<std::int64_t>(piece.fileOffset),
                              static_cast<std::int64_t>(piece.fileLength), buffer.data(),
                              buffer.size(), crc)) {
            sources.assign(index.pieces.size(), PieceSource{});
            return false;
        }
        if (crc == piece.crc) {
            sources[i] = {true, piece.fileOffset};
        }
    }
    buffer = {};
    const std::uint64_t lastLength = index.pieces.back().fileLength;
    bool read = searchByRollingSum(file, index, index.pieceBytes, sources);
    // The first pass skips a last piece of another length, as a window finds pieces of its own
    // length only.
    if (read && lastLength != index.pieceBytes) {
        read = searchByRollingSum(file, index, lastLength, sources);
    }
    if (!read) {
        sources.assign(index.pieces.size(), PieceSource{});
    }
    return read;
}
