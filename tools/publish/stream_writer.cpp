// Why a stream written here inflates to its source, though no single inflater reads it back:
//
// The stream is the zlib header, pieces 0..n-1 of raw deflate data, and the
// Adler-32 trailer. Before a piece is written, its worker inflates it with a
// fresh raw inflater primed (inflateSetDictionary) with its dictionary (the
// up to 32 KiB of source before it, since the start of its segment; none for a
// segment's first piece), and checks (checkPiece) that it inflates to exactly the piece's
// source bytes, uses every byte, and ends on a byte boundary between two
// blocks with no final block seen (the last piece: with the final block).
// By induction over the pieces, one inflater reading the whole stream is, at
// the start of piece k, in the state the checking inflater started in: on a
// byte boundary, expecting a block header, its window ending with the piece's
// dictionary (what pieces 0..k-1 inflated to). Its window may hold more than
// the dictionary, but the checker has shown that the piece reaches back no
// further. So it inflates piece k to the same bytes, and after the last piece
// it has produced the whole source and nothing more. The same argument from a
// segment's first piece shows that an inflater started there with no window
// inflates the segment.
// The trailer is adler32_combine of the pieces' Adler-32 over those same
// checked bytes, and the header is fixed for the level. Every piece's CRC-32
// is taken from what it inflated to, joined with crc32_combine: that is the
// file's CRC-32 for the manifest. Finally the written file is read back and
// its length and CRC-32 compared with those of the bytes that were checked,
// so what is on disk is exactly header, checked pieces in order, trailer.
#include "publish/stream_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "formats/file_digest.h"
#include "publish/parallel_jobs.h"
#include "publish/piece_codec.h"
#include "publish/zlib_stream.h"

namespace {

constexpr std::size_t READ_BLOCK = 1 << 20;
// Files are deflated in pieces, each primed with the 32 KiB window before it
// (within its segment): the pieces of one file can then be compressed on all
// cores, and the bytes depend on the input and the level only, never on the
// number of threads. A file of one piece gets what plain deflate writes.
constexpr std::size_t WINDOW = DEFLATE_WINDOW;
constexpr std::size_t OUT_BLOCK = 1 << 18;

std::uint32_t crcUpdate(std::uint32_t crc, const unsigned char* data, std::size_t length) {
    return updateCrc32(crc, data, length);
}

}  // namespace

bool digestSource(const std::string& path, SourceDigest& digest, const ByteProgress& progress,
                  const std::atomic<bool>& cancel, std::string& error) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        error = "cannot open " + path + ": " + errnoText();
        return false;
    }
    std::vector<unsigned char> buffer(READ_BLOCK);
    digest = {};
    for (;;) {
        if (cancel.load(std::memory_order_relaxed)) {
            error.clear();  // not this file's fault: nothing to report
            return false;
        }
        long long got = readFull(fd.get(), buffer.data(), buffer.size());
        if (got < 0) {
            error = "cannot read " + path + ": " + errnoText();
            return false;
        }
        if (got == 0) {
            return true;
        }
        auto count = static_cast<std::size_t>(got);
        digest.crc = crcUpdate(digest.crc, buffer.data(), count);
        digest.size += count;
        if (progress) {
            progress(count);
        }
    }
}

namespace {

// A piece of the file on its way to the target: read by the coordinating
// thread, deflated and checked by a worker, then written in file order.
struct Slot {
    // The 32 KiB of source before the piece, then the piece, at a fixed offset.
    std::unique_ptr<unsigned char[]> buffer;
    std::size_t dictionaryLength = 0;
    std::size_t length = 0;
    bool last = false;
    std::vector<unsigned char> deflated;
    PieceSums sums;
    std::uint32_t deflatedCrc = 0;
    std::uint64_t rolling = 0;  // the piece's rolling sum, when pieces are reported
    std::string error;
    bool done = false;  // guarded by Pipeline::mutex when there are workers

    PieceInput input() const {
        return {buffer.get() + WINDOW - dictionaryLength, dictionaryLength, buffer.get() + WINDOW,
                length, last};
    }
};

void processSlot(Slot& slot, int level, bool withRolling, std::vector<unsigned char>& scratch) {
    slot.error.clear();
    const PieceInput piece = slot.input();
    if (withRolling && piece.length > 0) {
        slot.rolling = RollingSum(piece.length).of(piece.data);
    }
    if (!deflatePiece(piece, level, slot.deflated)) {
        slot.error = "deflate failed";
        return;
    }
    if (checkPiece(piece, slot.deflated.data(), slot.deflated.size(), scratch, slot.sums,
                   slot.error)) {
        slot.deflatedCrc = crcUpdate(0, slot.deflated.data(), slot.deflated.size());
    }
}

// Pieces read (and so open to the workers) and pieces taken by a worker.
struct Pipeline {
    std::mutex mutex;
    std::condition_variable workReady;
    std::condition_variable pieceDone;
    std::uint64_t read = 0;
    std::uint64_t claimed = 0;
    bool stop = false;
};

// Deflates and checks pieces in the order they were read until told to stop.
void pieceWorker(Pipeline& pipeline, std::vector<Slot>& slots, int level, bool withRolling) {
    std::vector<unsigned char> scratch;
    std::unique_lock lock(pipeline.mutex);
    for (;;) {
        pipeline.workReady.wait(lock,
                                [&] { return pipeline.stop || pipeline.claimed < pipeline.read; });
        if (pipeline.stop) {
            return;
        }
        Slot& slot = slots[pipeline.claimed++ % slots.size()];
        lock.unlock();
        processSlot(slot, level, withRolling, scratch);
        lock.lock();
        slot.done = true;
        pipeline.pieceDone.notify_all();
    }
}

// The pieces in flight, in a ring: the coordinating thread reads them up to the ring's
// size ahead and takes them back in file order; the workers deflate and check them. With
// one thread there are no workers and the coordinating thread deflates each piece when it
// is next to be taken. The workers are stopped and joined on every way out.
class PieceRing {
  public:
    PieceRing(unsigned threads, std::size_t pieceBytes, int level, bool withRolling)
        : pieceBytes_(pieceBytes),
          level_(level),
          withRolling_(withRolling),
          slots_(slotCount(threads, pieceBytes)) {
        for (Slot& slot : slots_) {
            slot.buffer = std::make_unique_for_overwrite<unsigned char[]>(WINDOW + pieceBytes);
        }
        if (threads > 1) {
            try {
                for (unsigned t = 0; t < threads; ++t) {
                    workers_.emplace_back(pieceWorker, std::ref(pipeline_), std::ref(slots_), level,
                                          withRolling);
                }
            } catch (const std::system_error&) {
                // fewer workers than asked; with none, this thread deflates
            }
        }
    }
    PieceRing(const PieceRing&) = delete;
    PieceRing& operator=(const PieceRing&) = delete;
    ~PieceRing() { stop(); }

    bool full() const { return pipeline_.read - taken_ >= slots_.size(); }
    bool empty() const { return taken_ == pipeline_.read; }

    // Reads the next piece from fd and hands it to the workers; lastRead tells whether it
    // was the file's last (shorter than a piece). False with errno set when the read fails.
    bool readNext(int fd, bool& lastRead) {
        // A piece's dictionary is the window at the end of the piece before it, its own
        // dictionary included: pieces shorter than the window reach back over several,
        // and near the start of the file or of a segment the dictionary holds only the
        // bytes there are since. A piece that starts a segment has none.
        Slot& slot = slots_[pipeline_.read % slots_.size()];
        slot.dictionaryLength = 0;
        if (pipeline_.read > 0) {
            const Slot& previous = slots_[(pipeline_.read - 1) % slots_.size()];
            std::memcpy(slot.buffer.get(), previous.buffer.get() + previous.length, WINDOW);
            const std::uint64_t previousOffset = readOffset_ - previous.length;
            if (readOffset_ / SEGMENT_BYTES == previousOffset / SEGMENT_BYTES) {
                slot.dictionaryLength =
                    std::min<std::size_t>(WINDOW, previous.dictionaryLength + previous.length);
            }
        }
        long long got = readFull(fd, slot.buffer.get() + WINDOW, pieceBytes_);
        if (got < 0) {
            return false;
        }
        slot.length = static_cast<std::size_t>(got);
        readOffset_ += slot.length;
        slot.last = slot.length < pieceBytes_;
        lastRead = slot.last;
        {
            std::lock_guard lock(pipeline_.mutex);
            slot.done = false;
            ++pipeline_.read;
        }
        pipeline_.workReady.notify_one();
        return true;
    }

    // The oldest piece in flight once it is deflated and checked (its error set if not).
    Slot& oldest() {
        Slot& slot = slots_[taken_ % slots_.size()];
        if (workers_.empty()) {
            processSlot(slot, level_, withRolling_, scratch_);
        } else {
            std::unique_lock lock(pipeline_.mutex);
            pipeline_.pieceDone.wait(lock, [&] { return slot.done; });
        }
        return slot;
    }
    // The oldest piece is written: its slot may take the next piece read.
    void release() { ++taken_; }

    void stop() {
        {
            std::lock_guard lock(pipeline_.mutex);
            pipeline_.stop = true;
        }
        pipeline_.workReady.notify_all();
        for (std::thread& worker : workers_) {
            worker.join();
        }
        workers_.clear();
    }

  private:
    // About two MiB in flight per thread whatever the piece size: small pieces need more
    // of them to keep the workers busy.
    static std::size_t slotCount(unsigned threads, std::size_t pieceBytes) {
        const std::size_t perThread =
            std::max<std::size_t>(2, 2 * COMPRESS_PIECE_BYTES / pieceBytes);
        return threads <= 1 ? 2 : perThread * threads;
    }

    const std::size_t pieceBytes_;
    const int level_;
    const bool withRolling_;
    std::vector<Slot> slots_;
    Pipeline pipeline_;
    std::uint64_t taken_ = 0;
    std::uint64_t readOffset_ = 0;  // source bytes read so far: where the next piece starts
    std::vector<unsigned char> scratch_;
    std::vector<std::thread> workers_;  // last: joined before the slots go
};

// The target as it is written: its length and CRC-32 so far; asks the kernel
// to start writing back every few MiB, so that the final fsync finds little left.
class TargetOutput {
  public:
    explicit TargetOutput(int fd) : fd_(fd) {}
    bool append(const unsigned char* data, std::size_t length, std::uint32_t crc) {
        if (!writeAll(fd_, data, length)) {
            return false;
        }
        crc_ = static_cast<std::uint32_t>(crc32_combine(crc_, crc, static_cast<z_off_t>(length)));
        size_ += length;
#ifdef __linux__
        if (size_ - synced_ >= WRITEBACK_BYTES) {
            ::sync_file_range(fd_, static_cast<off_t>(synced_), static_cast<off_t>(size_ - synced_),
                              SYNC_FILE_RANGE_WRITE);  // a hint: fsync still decides
            synced_ = size_;
        }
#endif
        return true;
    }
    std::uint64_t size() const {
        return size_;
    }
    std::uint32_t crc() const {
        return crc_;
    }

  private:
    static constexpr std::uint64_t WRITEBACK_BYTES = 8 << 20;
    int fd_;
    std::uint64_t size_ = 0;
    std::uint32_t crc_ = 0;
    std::uint64_t synced_ = 0;
};

// CRC-32 of the first `length` bytes of fd, read with pread in up to `threads`
// ranges side by side. False with errno set when a read fails or ends early.
bool crcOfFile(int fd, std::uint64_t length, unsigned threads, std::uint32_t& crc) {
    constexpr std::uint64_t RANGE_MIN = 16 << 20;
    const std::uint64_t ranges =
        std::clamp<std::uint64_t>(length / RANGE_MIN, 1, std::clamp(threads, 1u, 8u));
    struct Range {
        std::uint64_t begin = 0;
        std::uint64_t length = 0;
        std::uint32_t crc = 0;
        int error = 0;
    };
    std::vector<Range> parts(ranges);
    for (std::uint64_t i = 0; i < ranges; ++i) {
        parts[i].begin = length / ranges * i;
        parts[i].length = i + 1 < ranges ? length / ranges : length - parts[i].begin;
    }
    runParallelJobs(parts.size(), static_cast<unsigned>(ranges), [&](std::size_t i) {
        Range& part = parts[i];
        std::vector<unsigned char> block(
            std::max<std::uint64_t>(1, std::min<std::uint64_t>(READ_BLOCK, part.length)));
        errno = 0;
        if (!crc32OfFileRange(fd, static_cast<std::int64_t>(part.begin),
                              static_cast<std::int64_t>(part.length), block.data(), block.size(),
                              part.crc)) {
            part.error = errno != 0 ? errno : EIO;
        }
    });
    crc = 0;
    for (const Range& part : parts) {
        if (part.error != 0) {
            errno = part.error;
            return false;
        }
        crc = static_cast<std::uint32_t>(
            crc32_combine(crc, part.crc, static_cast<z_off_t>(part.length)));
    }
    return true;
}

// The two header bytes deflate itself writes for this level (window 32 KiB, no dictionary).
std::array<unsigned char, 2> zlibHeader(int level) {
    unsigned flags = level < 2 ? 0 : level < 6 ? 1 : level == 6 ? 2 : 3;
    unsigned header = (0x78u << 8) | (flags << 6);
    header += 31 - header % 31;
    return {static_cast<unsigned char>(header >> 8), static_cast<unsigned char>(header & 0xFF)};
}

// The stream's sums so far over its pieces in file order: the source's length and CRC-32
// as the checks inflated it, and the Adler-32 of the trailer.
struct StreamSums {
    SourceDigest source;
    std::uint32_t adler = 1;

    void add(const Slot& slot) {
        const auto length = static_cast<z_off_t>(slot.length);
        source.crc = static_cast<std::uint32_t>(crc32_combine(source.crc, slot.sums.crc, length));
        source.size += slot.length;
        adler = static_cast<std::uint32_t>(adler32_combine(adler, slot.sums.adler, length));
    }
};

// Adds the piece about to be written at streamOffset to the list of the piece index.
void recordPiece(const Slot& slot, std::uint64_t fileOffset, std::uint64_t streamOffset,
                 std::vector<PieceRecord>& pieces) {
    if (slot.length > 0) {
        pieces.push_back({fileOffset, slot.length, streamOffset, slot.deflated.size(),
                          slot.sums.crc, slot.rolling});
    } else if (!pieces.empty()) {
        // A file of whole pieces ends with an empty final block: the last piece takes it.
        pieces.back().streamLength += slot.deflated.size();
    }
}

bool appendBytes(TargetOutput& output, const unsigned char* data, std::size_t length) {
    return output.append(data, length, crcUpdate(0, data, length));
}

bool appendTrailer(TargetOutput& output, std::uint32_t adler) {
    const std::array<unsigned char, 4> trailer = {
        static_cast<unsigned char>(adler >> 24), static_cast<unsigned char>(adler >> 16),
        static_cast<unsigned char>(adler >> 8), static_cast<unsigned char>(adler)};
    return appendBytes(output, trailer.data(), trailer.size());
}

// The file must hold exactly the checked pieces between the header and the trailer: its
// length and CRC-32 read back from the disk against those of what was written.
bool checkWritten(int fd, const TargetOutput& output, unsigned threads, const std::string& target,
                  std::string& error) {
    struct stat info {};
    std::uint32_t onDisk = 0;
    if (::fstat(fd, &info) != 0 || !crcOfFile(fd, output.size(), threads, onDisk)) {
        error = "cannot read back " + target + ": " + errnoText();
        return false;
    }
    if (static_cast<std::uint64_t>(info.st_size) != output.size() || onDisk != output.crc()) {
        error = target + ": the written stream differs from what was checked";
        return false;
    }
    return true;
}

}  // namespace

bool compressFile(const std::string& source, const std::string& target, int level, unsigned threads,
                  StreamResult& result, const ByteProgress& progress,
                  const std::atomic<bool>& cancel, std::string& error, UniqueFd* syncLater,
                  const PieceOptions& pieceOptions) {
    const std::size_t pieceBytes = pieceOptions.pieceBytes;
    if (pieceBytes < PIECE_BYTES_MIN || pieceBytes > PIECE_BYTES_MAX) {
        error = "the piece size must be " + std::to_string(PIECE_BYTES_MIN) + " to " +
                std::to_string(PIECE_BYTES_MAX) + " bytes";
        return false;
    }
    std::vector<PieceRecord>* const pieces = pieceOptions.pieces;
    if (pieces != nullptr) {
        pieces->clear();
    }
    UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.valid()) {
        error = "cannot open " + source + ": " + errnoText();
        return false;
    }
    UniqueFd out(::open(target.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!out.valid()) {
        error = "cannot create " + target + ": " + errnoText();
        return false;
    }
    auto fail = [&](std::string message) {
        error = std::move(message);
        out.reset();
        ::unlink(target.c_str());
        return false;
    };
    auto writeFailed = [&] { return fail("cannot write " + target + ": " + errnoText()); };
    result = {};
    TargetOutput output(out.get());
    const std::array<unsigned char, 2> header = zlibHeader(level);
    if (!appendBytes(output, header.data(), header.size())) {
        return writeFailed();
    }
    threads = std::max(1u, threads);

    PieceRing ring(threads, pieceBytes, level, pieces != nullptr);
    StreamSums sums;
    bool readEnd = false;
    for (;;) {
        if (cancel.load(std::memory_order_relaxed)) {
            return fail({});  // not this file's fault: nothing to report
        }
        if (!readEnd && !ring.full()) {
            if (!ring.readNext(in.get(), readEnd)) {
                return fail("cannot read " + source + ": " + errnoText());
            }
            continue;
        }
        if (ring.empty()) {
            break;
        }
        const Slot& slot = ring.oldest();
        if (!slot.error.empty()) {
            return fail(source + ": " + slot.error);
        }
        if (pieces != nullptr) {
            recordPiece(slot, sums.source.size, output.size(), *pieces);
        }
        if (!output.append(slot.deflated.data(), slot.deflated.size(), slot.deflatedCrc)) {
            return writeFailed();
        }
        sums.add(slot);
        if (progress) {
            progress(slot.length);
        }
        ring.release();
    }
    ring.stop();

    if (!appendTrailer(output, sums.adler)) {
        return writeFailed();
    }
    result.source = sums.source;
    result.compressedSize = output.size();
    std::string readBackError;
    if (!checkWritten(out.get(), output, threads, target, readBackError)) {
        return fail(readBackError);
    }
    if (syncLater != nullptr) {
        *syncLater = std::move(out);
        return true;
    }
    if (!syncAndClose(out)) {
        return writeFailed();
    }
    return true;
}

bool syncAndClose(UniqueFd& fd) {
    bool synced = ::fsync(fd.get()) == 0;
    int syncError = errno;
    if (!fd.reset() || !synced) {
        errno = synced ? errno : syncError;
        return false;
    }
    return true;
}

bool verifyStream(const std::string& streamPath, const SourceDigest& expected,
                  const ByteProgress& progress, const std::atomic<bool>& cancel,
                  std::string& error) {
    UniqueFd in(::open(streamPath.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.valid()) {
        error = "cannot open " + streamPath + ": " + errnoText();
        return false;
    }
    InflateOwner inflater;
    if (inflateInit(&inflater.stream) != Z_OK) {
        error = "cannot start inflate";
        return false;
    }
    inflater.active = true;
    std::vector<unsigned char> input(OUT_BLOCK);
    std::vector<unsigned char> output(READ_BLOCK);
    SourceDigest seen;
    int status = Z_OK;
    while (status != Z_STREAM_END) {
        if (cancel.load(std::memory_order_relaxed)) {
            error.clear();
            return false;
        }
        long long got = readFull(in.get(), input.data(), input.size());
        if (got < 0) {
            error = "cannot read " + streamPath + ": " + errnoText();
            return false;
        }
        if (got == 0) {
            error = streamPath + ": the stream ends early";
            return false;
        }
        inflater.stream.next_in = input.data();
        inflater.stream.avail_in = static_cast<uInt>(got);
        do {
            inflater.stream.next_out = output.data();
            inflater.stream.avail_out = static_cast<uInt>(output.size());
            status = inflate(&inflater.stream, Z_NO_FLUSH);
            if (status == Z_BUF_ERROR) {
                status = Z_OK;  // no progress without more input
                break;
            }
            if (status != Z_OK && status != Z_STREAM_END) {
                error = streamPath + ": not a valid zlib stream (" +
                        (inflater.stream.msg ? inflater.stream.msg
                                             : "zlib error " + std::to_string(status)) +
                        ")";
                return false;
            }
            std::size_t produced = output.size() - inflater.stream.avail_out;
            seen.crc = crcUpdate(seen.crc, output.data(), produced);
            seen.size += produced;
            if (progress && produced > 0) {
                progress(produced);
            }
        } while (status != Z_STREAM_END &&
                 (inflater.stream.avail_in > 0 || inflater.stream.avail_out == 0));
        if (status == Z_STREAM_END && inflater.stream.avail_in > 0) {
            error = streamPath + ": bytes after the end of the stream";
            return false;
        }
    }
    unsigned char extra = 0;
    if (readFull(in.get(), &extra, 1) != 0) {
        error = streamPath + ": bytes after the end of the stream";
        return false;
    }
    if (seen.size != expected.size || seen.crc != expected.crc) {
        error = streamPath + ": inflates to " + std::to_string(seen.size) + " bytes with CRC " +
                std::to_string(seen.crc) + ", expected " + std::to_string(expected.size) +
                " bytes with CRC " + std::to_string(expected.crc);
        return false;
    }
    return true;
}
