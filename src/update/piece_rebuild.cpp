/*
 * Writes a new file from front to back, taking each piece either from an old copy or from a file
 * of fetched deflate bytes. rebuildFromPieces goes through the index in order and has copyLocal or
 * inflateFetched produce the piece; both write through one Output, which also keeps the last 32
 * KiB written. That shared tail is why the order matters: a fetched piece may refer back to bytes
 * before it, whichever way those came. A piece's CRC-32 is compared after its bytes are written,
 * so a failure can leave a target with wrong or missing bytes.
 */
#include "update/piece_rebuild.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/file_reader.h"
#include "base/scratch_file.h"
#include "base/unique_fd.h"
#include "formats/file_digest.h"

namespace {

constexpr std::size_t BLOCK = 1 << 20;
constexpr std::size_t IN_BLOCK = 64 << 10;
constexpr std::size_t WINDOW = 32 << 10;

struct ReadHandle {
    FileHandle handle;
    std::int64_t length = 0;
    explicit ReadHandle(const std::string& path) : handle(openRegularFile(path.c_str(), length)) {}
    ~ReadHandle() {
        if (handle != NO_FILE) {
            closeFile(handle);
        }
    }
    ReadHandle(const ReadHandle&) = delete;
    ReadHandle& operator=(const ReadHandle&) = delete;
};

struct Inflater {
    z_stream stream{};
    // Set once inflateInit2 has succeeded, so that inflateEnd runs only on a stream that was set
    // up.
    bool active = false;
    ~Inflater() {
        if (active) {
            inflateEnd(&stream);
        }
    }
};

// The target as it is written, and the last 32 KiB of it: the next fetched piece's dictionary.
class Output {
  public:
    explicit Output(std::FILE* file) : file_(file) {}
    bool write(const unsigned char* data, std::size_t length) {
        if (std::fwrite(data, 1, length, file_) != length) {
            return false;
        }
        if (length >= WINDOW) {
            std::memcpy(tail_, data + length - WINDOW, WINDOW);
            tailLength_ = WINDOW;
        } else {
            // Keeps as much of the old tail as fits before the new bytes: with a full tail of
            // 32768 and 1000 bytes written, the last 31768 move to the front and the 1000 follow.
            // The two ranges can overlap, hence memmove.
            std::size_t keep = std::min(tailLength_, WINDOW - length);
            std::memmove(tail_, tail_ + tailLength_ - keep, keep);
            std::memcpy(tail_ + keep, data, length);
            tailLength_ = keep + length;
        }
        return true;
    }
    const unsigned char* tail() const { return tail_; }
    std::size_t tailLength() const { return tailLength_; }

  private:
    std::FILE* file_;
    unsigned char tail_[WINDOW];
    std::size_t tailLength_ = 0;
};

// The CRC-32 is taken over the very bytes being written, since the old file may have changed after
// its pieces were matched.
bool copyLocal(const ReadHandle& old, const PieceRecord& piece, std::uint64_t from,
               std::vector<unsigned char>& buffer, Output& out, std::string& error) {
    std::uint32_t crc = 0;
    for (std::uint64_t done = 0; done < piece.fileLength;) {
        std::size_t want = static_cast<std::size_t>(
            std::min<std::uint64_t>(buffer.size(), piece.fileLength - done));
        long long got =
            readFileAt(old.handle, buffer.data(), want, static_cast<std::int64_t>(from + done));
        if (got <= 0) {
            error = "the old file cannot be read";
            return false;
        }
        crc = updateCrc32(crc, buffer.data(), static_cast<std::size_t>(got));
        if (!out.write(buffer.data(), static_cast<std::size_t>(got))) {
            error = "cannot write the rebuilt file";
            return false;
        }
        // A read may give less than asked for, so the next one starts after what really came.
        done += static_cast<std::uint64_t>(got);
    }
    if (crc != piece.crc) {
        error = "the old file changed while it was read";
        return false;
    }
    return true;
}

// On success exactly piece.streamLength bytes have been read from fetched, which leaves it at the
// start of the next fetched piece.
bool inflateFetched(std::FILE* fetched, const PieceRecord& piece, std::vector<unsigned char>& in,
                    std::vector<unsigned char>& buffer, Output& out, std::string& error) {
    Inflater inflater;
    z_stream& z = inflater.stream;
    // Negative window bits select raw deflate, as a piece carries no zlib header or trailer of its
    // own; 15 gives the full 32 KiB window.
    if (inflateInit2(&z, -15) != Z_OK) {
        error = "cannot start inflate";
        return false;
    }
    inflater.active = true;
    // At the start of the file nothing has been written yet, so there is no dictionary to set.
    if (out.tailLength() > 0 &&
        inflateSetDictionary(&z, out.tail(), static_cast<uInt>(out.tailLength())) != Z_OK) {
        error = "cannot prime inflate";
        return false;
    }
    std::uint64_t inLeft = piece.streamLength;
    std::uint64_t produced = 0;
    std::uint32_t crc = 0;
    for (;;) {
        if (z.avail_in == 0 && inLeft > 0) {
            std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(in.size(), inLeft));
            if (std::fread(in.data(), 1, want, fetched) != want) {
                error = "the fetched pieces end early";
                return false;
            }
            inLeft -= want;
            z.next_in = in.data();
            z.avail_in = static_cast<uInt>(want);
        }
        // Room for one byte more than the piece, so that a piece inflating to more is seen.
        z.next_out = buffer.data();
        // With a 1 MiB buffer, a piece of 1500000 bytes gets room for 1048576 first and, once that
        // is filled, for 451424 + 1. The extra byte also keeps the room from being 0 when the
        // piece is complete but input remains.
        z.avail_out = static_cast<uInt>(
            std::min<std::uint64_t>(buffer.size(), piece.fileLength - produced + 1));
        const int status = inflate(&z, Z_NO_FLUSH);
        const bool used = z.avail_in == 0 && inLeft == 0;
        // zlib returns Z_BUF_ERROR when it can neither take input nor give output. Once the
        // piece's bytes are used up, that is the usual end of a piece without the final deflate
        // block; with input left it is a failure.
        if (status == Z_BUF_ERROR && used) {
            break;  // every byte taken, nothing more to give
        }
        if (status != Z_OK && status != Z_STREAM_END) {
            error = "a fetched piece does not inflate alone";
            return false;
        }
        const auto got = static_cast<std::size_t>(z.next_out - buffer.data());
        produced += got;
        if (produced > piece.fileLength) {
            error = "a fetched piece inflates to more than its length";
            return false;
        }
        crc = updateCrc32(crc, buffer.data(), got);
        if (got > 0 && !out.write(buffer.data(), got)) {
            error = "cannot write the rebuilt file";
            return false;
        }
        // Used-up input alone does not end the loop: inflate may still hold output that did not
        // fit the buffer, so it is called until it gives none.
        if (status == Z_STREAM_END || (used && got == 0)) {
            break;
        }
    }
    // The final deflate block can end the loop with input left over, which means that the piece's
    // length in the index does not fit its data.
    if (z.avail_in != 0 || inLeft != 0) {
        error = "a fetched piece ends before its bytes do";
        return false;
    }
    if (produced != piece.fileLength || crc != piece.crc) {
        error = "a fetched piece does not inflate to its CRC-32";
        return false;
    }
    return true;
}

}  // namespace

// sources needs an entry for each piece of the index, and the fetched file must hold the deflate
// bytes of just the pieces not local there, back to back in index order.
bool rebuildFromPieces(const std::string& oldPath, const PieceIndex& index,
                       const std::vector<PieceSource>& sources, const std::string& fetchedPath,
                       const std::string& targetPath, std::string& error) {
    ReadHandle old(oldPath);
    // The old file is only read (through a link too: a read never leaves the
    // game folder changed); the scratch files are never opened through one.
    UniqueFile fetched(openScratchFile(fetchedPath.c_str(), ScratchMode::READ));
    UniqueFile target(openScratchFile(targetPath.c_str(), ScratchMode::CREATE));
    if (old.handle == NO_FILE || fetched == nullptr || target == nullptr) {
        error = "cannot open the files of the rebuild";
        return false;
    }
    std::vector<unsigned char> buffer(BLOCK);
    std::vector<unsigned char> in(IN_BLOCK);
    Output out(target.get());
    for (std::size_t i = 0; i < index.pieces.size(); ++i) {
        const PieceRecord& piece = index.pieces[i];
        bool ok = sources[i].local ? copyLocal(old, piece, sources[i].oldOffset, buffer, out, error)
                                   : inflateFetched(fetched.get(), piece, in, buffer, out, error);
        if (!ok) {
            return false;
        }
    }
    if (std::fgetc(fetched.get()) != EOF) {
        error = "bytes fetched past the last piece";
        return false;
    }
    // Buffered bytes may be written out only now, so closing can fail as a write does. The owner
    // lets go of the file first, so that it is not closed twice.
    if (std::fclose(target.release()) != 0) {
        error = "cannot write the rebuilt file";
        return false;
    }
    return true;
}
