/*
 * Finds which pieces of a new file an old copy already holds, and records the offset of each one
 * found. matchPieces first tries pieces at their own offsets by CRC-32, then hands the rest to
 * searchByRollingSum, and last tries a short tail piece at up to two likely places. The passes
 * share the sources vector: an entry once marked local is skipped by the later ones. The rolling
 * search slides a window over a Ring, asks SumFilter about its sum, then the table of wanted sums,
 * and trusts a hit only when the CRC-32 agrees.
 */
#include "update/piece_match.h"

#include <algorithm>
#include <unordered_map>

#include "base/file_reader.h"
#include "formats/file_digest.h"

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
    // Declared before handle_ because members are initialised in declaration order: opening the
    // file writes the length here, and a later initialiser would set it back to 0.
    std::int64_t length_ = 0;
    FileHandle handle_;
};

// The old file through a ring of bytes: the window [pos, pos + window) and what was read ahead.
class Ring {
  public:
    // The size is a power of two so that a mask turns a file offset into a place in the ring. It
    // exceeds the window by at least 256 KiB, so that the file is read in blocks: a 1 MiB window
    // needs 1.25 MiB and gets a 2 MiB ring.
    Ring(const OpenFile& file, std::uint64_t window) : file_(file), window_(window) {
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
            // Bytes before keep may be overwritten, so the room is the ring less what is loaded
            // from keep on. Callers must not ask for more than the ring holds or for an end past
            // the file's: either would bring the count to 0 before end is reached.
            std::uint64_t room = bytes_.size() - (loaded_ - keep);
            std::uint64_t at = loaded_ & mask_;
            // One read stops at the ring's last byte, and the next goes on at its start.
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
    const unsigned char* pointer(std::uint64_t offset) const {
        return bytes_.data() + (offset & mask_);
    }
    // How many bytes from `out` and from `in` on are loaded and lie before the ring's end.
    std::uint64_t contiguous(std::uint64_t out, std::uint64_t in) const {
        // loaded_ - in bounds both ranges, as out lies before in. After a fill to in + 1 the
        // result is at least 1, which the rolling loop relies on.
        return std::min(
            {loaded_ - in, bytes_.size() - (out & mask_), bytes_.size() - (in & mask_)});
    }
    std::uint64_t sumAt(std::uint64_t pos, const RollingSum& sums) const {
        std::uint64_t start = pos & mask_;
        // The sum is taken over one block of memory, so a window that runs over the ring's end is
        // first copied out straight.
        if (start + window_ <= bytes_.size()) {
            return sums.of(bytes_.data() + start);
        }
        std::vector<unsigned char> copy(window_);
        copyWindow(pos, copy.data());
        return sums.of(copy.data());
    }
    std::uint32_t crcAt(std::uint64_t pos) const {
        std::uint64_t start = pos & mask_;
        // A CRC-32 can be carried from one span to the next, so no copy is needed: in a 2 MiB
        // ring, a 1 MiB window starting at 1.5 MiB is taken as 512 KiB there and 512 KiB from the
        // ring's start. Without a wrap the second span is empty.
        std::uint64_t first = std::min<std::uint64_t>(window_, bytes_.size() - start);
        std::uint32_t crc = updateCrc32(0, bytes_.data() + start, first);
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

// A bit per slot of sums: most positions of the old file are passed over
// without a look into the table.
class SumFilter {
  public:
    SumFilter() : words_((std::size_t{1} << FILTER_BITS) / 64) {}
    void add(std::uint64_t sum) { words_[slot(sum) / 64] |= std::uint64_t{1} << (slot(sum) % 64); }
    bool mayHold(std::uint64_t sum) const {
        return (words_[slot(sum) / 64] >> (slot(sum) % 64)) & 1;
    }

  private:
    static std::size_t slot(std::uint64_t sum) {
        // The top 20 bits choose the slot. Different sums may share one, so a set bit only makes a
        // look into the table worthwhile, while a clear bit proves that the sum is not wanted.
        return static_cast<std::size_t>(sum >> (64 - FILTER_BITS));
    }
    std::vector<std::uint64_t> words_;
};

// Looks for the unmatched whole pieces anywhere in the old file.
bool searchByRollingSum(const OpenFile& file, const PieceIndex& index,
                        std::vector<PieceSource>& sources) {
    const std::uint64_t window = index.pieceBytes;
    std::unordered_map<std::uint64_t, std::vector<std::size_t>> wanted;
    SumFilter filter;
    for (std::size_t i = 0; i < index.pieces.size(); ++i) {
        // A window of this size cannot find pieces of another length; a short last one is left to
        // matchPieces. Pieces with equal sums are listed together.
        if (!sources[i].local && index.pieces[i].fileLength == window) {
            wanted[index.pieces[i].rolling].push_back(i);
            filter.add(index.pieces[i].rolling);
        }
    }
    const std::uint64_t length = file.length();
    if (wanted.empty() || window > length) {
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
        if (filter.mayHold(sum)) {
            auto hit = wanted.find(sum);
            if (hit != wanted.end()) {
                // With 10 sums wanted, 64 + 4 * 10 = 104 hits are confirmed and the 105th ends the
                // search. The matches found until then stay valid, so this counts as success.
                if (confirmations-- == 0) {
                    return true;
                }
                const std::uint32_t crc = ring.crcAt(pos);
                std::size_t found = index.pieces.size();
                for (std::size_t i : hit->second) {
                    // One place in the old file can serve several equal pieces, so each that still
                    // lacks a source gets it. The lowest of them starts the run below.
                    if (!sources[i].local && index.pieces[i].crc == crc) {
                        sources[i] = {true, pos};
                        found = std::min(found, i);
                    }
                }
                if (found < index.pieces.size()) {
                    // The pieces after it likely follow it here too: a CRC each, no sums.
                    pos += window;
                    for (std::size_t next = found + 1;
                         next < index.pieces.size() && pos + window <= length;
                         ++next, pos += window) {
                        const PieceRecord& piece = index.pieces[next];
                        if (sources[next].local || piece.fileLength != window) {
                            break;
                        }
                        if (!ring.fill(pos, pos + window)) {
                            return false;
                        }
                        if (ring.crcAt(pos) != piece.crc) {
                            break;
                        }
                        sources[next] = {true, pos};
                    }
                    if (pos + window > length) {
                        return true;
                    }
                    if (!ring.fill(pos, pos + window)) {
                        return false;
                    }
                    // The jump passed over whole windows, so the sum cannot be rolled to here and
                    // is taken anew. The loop then tests this window before it rolls on.
                    sum = ring.sumAt(pos, sums);
                    continue;
                }
            }
        }
        // This window has been tested and is the last: another step would need the byte at pos +
        // window.
        if (pos + window >= length) {
            return true;
        }
        if (!ring.fill(pos, pos + window + 1)) {
            return false;
        }
        // Roll over what is loaded, without a wrap of the ring, up to the next possible hit.
        const std::uint64_t steps = ring.contiguous(pos, pos + window);
        const unsigned char* out = ring.pointer(pos);
        const unsigned char* in = ring.pointer(pos + window);
        std::uint64_t k = 0;
        // Each step drops the window's first byte and takes in the one behind it, so after k steps
        // the sum belongs to pos + k. The first step is unconditional: the filter may still say
        // yes to the window just refused, and the search would stand still.
        do {
            sum = sums.roll(sum, out[k], in[k]);
            ++k;
        } while (k < steps && !filter.mayHold(sum));
        pos += k;
    }
}

}  // namespace

// When this returns false, sources still has one entry per piece, all of them not local.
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
        // Pieces lie in file order, so once one reaches past the old file's end, the later ones do
        // too.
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
    if (!searchByRollingSum(file, index, sources)) {
        sources.assign(index.pieces.size(), PieceSource{});
        return false;
    }
    // A short last piece is looked for where it most likely is, not by a
    // second pass: after the piece before it, and at the old file's end.
    const std::size_t last = index.pieces.size() - 1;
    const PieceRecord& tail = index.pieces[last];
    if (!sources[last].local && tail.fileLength != index.pieceBytes) {
        std::vector<std::uint64_t> places;
        if (last > 0 && sources[last - 1].local) {
            places.push_back(sources[last - 1].oldOffset + index.pieceBytes);
        }
        // A tail of 300 bytes is tried at 700 in an old file of 1000. The test keeps the
        // subtraction from wrapping when the old file is shorter than the tail.
        if (file.length() >= tail.fileLength) {
            places.push_back(file.length() - tail.fileLength);
        }
        for (std::uint64_t place : places) {
            std::uint32_t crc = 0;
            // The place after the previous piece may leave too few bytes before the old file's
            // end, so the range is checked before it is read.
            if (place + tail.fileLength <= file.length() &&
                crc32OfFileRange(file.handle(), static_cast<std::int64_t>(place),
                                 static_cast<std::int64_t>(tail.fileLength), buffer.data(),
                                 buffer.size(), crc) &&
                crc == tail.crc) {
                sources[last] = {true, place};
                break;
            }
        }
    }
    return true;
}
