#include "update/piece_inflate.h"

#include <zlib.h>  // crc32_combine

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "base/file_reader.h"
#include "base/file_writer.h"
#include "base/scratch_file.h"
#include "base/thread_start.h"
#include "engine/raw_inflater.h"
#include "formats/file_digest.h"
#include "update/piece_schedule.h"

namespace {

constexpr unsigned MAX_THREADS = 16;
constexpr std::size_t IN_BLOCK = 256 << 10;  // a usual piece's deflate bytes in one read
constexpr std::size_t OUT_BLOCK = 1 << 20;   // a piece of up to 16 MiB comes out in these
constexpr std::size_t WINDOW_BYTES = 32 << 10;
constexpr std::uint64_t ZLIB_HEADER_BYTES = 2;
constexpr std::uint64_t ZLIB_TRAILER_BYTES = 4;

// A handle closed when its owner goes (the target on a way out that fails).
class HandleOwner {
  public:
    explicit HandleOwner(FileHandle handle) : handle_(handle) {}
    ~HandleOwner() { closeFile(handle_); }
    HandleOwner(const HandleOwner&) = delete;
    HandleOwner& operator=(const HandleOwner&) = delete;
    FileHandle get() const { return handle_; }
    FileHandle release() { return std::exchange(handle_, NO_FILE); }

  private:
    FileHandle handle_;
};

// Reads exactly size bytes at offset; false on an error or the end of the file.
bool readExactly(FileHandle file, unsigned char* buffer, std::size_t size, std::uint64_t offset) {
    while (size > 0) {
        const long long got = readFileAt(file, buffer, size, static_cast<std::int64_t>(offset));
        if (got <= 0) {
            return false;
        }
        buffer += got;
        size -= static_cast<std::size_t>(got);
        offset += static_cast<std::uint64_t>(got);
    }
    return true;
}

std::string pieceText(std::size_t piece) {
    return "piece " + std::to_string(piece) + " of the stream";
}

// What the workers share.
struct Work {
    Work(const PieceIndex& pieces, FileHandle streamFile, FileHandle targetFile,
         const std::atomic<bool>* stop)
        : index(pieces), stream(streamFile), target(targetFile), schedule(pieces, stop) {}

    const PieceIndex& index;
    FileHandle stream;
    FileHandle target;
    PieceSchedule schedule;
    std::atomic<std::uint64_t> inflatedBytes{0};
    // The helpers still at work on it (under the helper pool's mutex).
    unsigned helpersRunning = 0;
};

// The caller's progress, told at most every PROGRESS_INTERVAL (only ever on the caller's thread).
class ProgressReport {
  public:
    static constexpr std::chrono::milliseconds PROGRESS_INTERVAL{50};
    explicit ProgressReport(const InflateProgress& progress) : progress_(progress) {}
    void tell(const Work& work) {
        if (!progress_) {
            return;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now - last_ >= PROGRESS_INTERVAL) {
            last_ = now;
            progress_(work.inflatedBytes.load(std::memory_order_relaxed));
        }
    }

  private:
    const InflateProgress& progress_;
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

// One thread's buffers and inflater, fixed whatever the pieces' sizes.
class Worker {
  public:
    bool usable() const { return in_ && out_ && window_ && inflater_.usable(); }
    // report: on the caller's thread only.
    void run(Work& work, ProgressReport* report);

  private:
    JobEnd inflatePiece(Work& work, const PieceJob& job, std::string& reason);
    bool startPiece(Work& work, const PieceJob& job, std::string& reason);

    // The piece after which the inflater stands at a block's end (NONE once
    // anything else happened), and how much of the file before that end it
    // holds (its window and output since it began): the next piece of a chain
    // goes on from there, as the ordinary inflate does, with no window read
    // back, when that is its whole window. Not past a GiB since the begin:
    // ISA-L counts its output in 32 bits and checks distances against it.
    static constexpr std::size_t NONE = ~std::size_t{0};
    static constexpr std::uint64_t CONTINUE_MAX_BYTES = std::uint64_t{1} << 30;
    std::size_t standsAfter_ = NONE;
    std::uint64_t historyBytes_ = 0;

    std::unique_ptr<unsigned char[]> in_{new (std::nothrow) unsigned char[IN_BLOCK]};
    std::unique_ptr<unsigned char[]> out_{new (std::nothrow) unsigned char[OUT_BLOCK]};
    std::unique_ptr<unsigned char[]> window_{new (std::nothrow) unsigned char[WINDOW_BYTES]};
    RawInflater inflater_;
};

void Worker::run(Work& work, ProgressReport* report) {
    // A worker is kept from call to call: nothing of another stream goes on.
    standsAfter_ = NONE;
    historyBytes_ = 0;
    PieceJob job;
    while (work.schedule.claim(job)) {
        for (;;) {
            std::string reason;
            const JobEnd end = inflatePiece(work, job, reason);
            const bool last = job.piece + 1 == work.index.pieces.size();
            standsAfter_ = end == JobEnd::INFLATED && !last ? job.piece : NONE;
            if (end == JobEnd::INFLATED) {
                work.inflatedBytes.fetch_add(work.index.pieces[job.piece].fileLength,
                                             std::memory_order_relaxed);
            }
            if (report != nullptr) {
                report->tell(work);
            }
            PieceJob next;
            if (!work.schedule.finish(job, end, reason, next)) {
                break;
            }
            job = next;
        }
    }
}

bool Worker::startPiece(Work& work, const PieceJob& job, std::string& reason) {
    const PieceRecord& piece = work.index.pieces[job.piece];
    const auto windowBytes = static_cast<std::size_t>(
        job.withWindow ? std::min<std::uint64_t>(WINDOW_BYTES, piece.fileOffset) : 0);
    if (job.withWindow && standsAfter_ != NONE && job.piece == standsAfter_ + 1 &&
        historyBytes_ >= windowBytes && historyBytes_ < CONTINUE_MAX_BYTES) {
        return true;
    }
    historyBytes_ = windowBytes;
    if (job.withWindow) {
        if (!readExactly(work.target, window_.get(), windowBytes, piece.fileOffset - windowBytes)) {
            reason = "the inflated file cannot be read back";
            return false;
        }
    }
    if (!inflater_.begin(window_.get(), windowBytes)) {
        reason = "cannot start inflate";
        return false;
    }
    return true;
}

JobEnd Worker::inflatePiece(Work& work, const PieceJob& job, std::string& reason) {
    const PieceRecord& piece = work.index.pieces[job.piece];
    const bool last = job.piece + 1 == work.index.pieces.size();
    if (!startPiece(work, job, reason)) {
        return JobEnd::FAILED;
    }
    historyBytes_ += piece.fileLength;
    std::uint64_t streamAt = piece.streamOffset;
    std::uint64_t streamLeft = piece.streamLength;
    std::size_t inFrom = 0;
    std::size_t inTo = 0;
    std::uint64_t produced = 0;
    std::uint32_t crc = 0;
    RawStatus status = RawStatus::PROGRESS;
    for (;;) {
        if (inFrom == inTo && streamLeft > 0) {
            const auto want =
                static_cast<std::size_t>(std::min<std::uint64_t>(IN_BLOCK, streamLeft));
            if (!readExactly(work.stream, in_.get(), want, streamAt)) {
                reason = "the stream cannot be read whole";
                return JobEnd::FAILED;
            }
            streamAt += want;
            streamLeft -= want;
            inFrom = 0;
            inTo = want;
        }
        // Room for one byte more than the piece, so that a piece inflating to more is seen.
        const auto room = static_cast<std::size_t>(
            std::min<std::uint64_t>(OUT_BLOCK, piece.fileLength - produced + 1));
        std::size_t used = 0;
        std::size_t made = 0;
        status = inflater_.step(in_.get() + inFrom, inTo - inFrom, out_.get(), room, used, made);
        inFrom += used;
        if (status == RawStatus::TOO_FAR_BACK && !job.withWindow) {
            return JobEnd::NEEDS_WINDOW;  // what it wrote is right: it reached no further back
        }
        if (status == RawStatus::TOO_FAR_BACK || status == RawStatus::BAD_DATA) {
            reason = pieceText(job.piece) + " does not inflate";
            return JobEnd::FAILED;
        }
        if (made > piece.fileLength - produced) {
            reason = pieceText(job.piece) + " inflates to more than its length";
            return JobEnd::FAILED;
        }
        crc = updateCrc32(crc, out_.get(), made);
        if (made > 0 && !writeFileAt(work.target, out_.get(), made,
                                     static_cast<std::int64_t>(piece.fileOffset + produced))) {
            reason = std::string("cannot write the inflated file: ") + std::strerror(errno);
            return JobEnd::FAILED;
        }
        produced += made;
        const bool inputGone = inFrom == inTo && streamLeft == 0;
        if (status == RawStatus::FINAL_BLOCK || (used == 0 && made == 0 && inputGone)) {
            break;
        }
        if (used == 0 && made == 0) {
            reason = pieceText(job.piece) + " does not inflate";
            return JobEnd::FAILED;
        }
        if (work.schedule.stopping()) {
            reason = "stopped";
            return JobEnd::FAILED;
        }
    }
    if (produced != piece.fileLength || crc != piece.crc) {
        reason = pieceText(job.piece) + " does not inflate to its length and CRC-32";
        return JobEnd::FAILED;
    }
    const std::size_t pastTheEnd =
        status == RawStatus::FINAL_BLOCK ? inflater_.bytesPastTheEnd() : 0;
    if (inFrom != inTo || streamLeft != 0 || pastTheEnd != 0) {
        reason = pieceText(job.piece) + " ends before its bytes do";
        return JobEnd::FAILED;
    }
    const bool endsRight = last ? status == RawStatus::FINAL_BLOCK
                                : status != RawStatus::FINAL_BLOCK && inflater_.atBlockBoundary();
    if (!endsRight) {
        reason =
            pieceText(job.piece) + (last ? " does not end the stream" : " ends the stream early");
        return JobEnd::FAILED;
    }
    return JobEnd::INFLATED;
}

// The index's pieces cover the file and the stream between its header and
// trailer back to back, as the caller's read of it checked; looked at again
// here because every write's place comes from it.
bool piecesCoverTheStream(const PieceIndex& index) {
    if (index.pieces.empty() || index.streamSize < ZLIB_HEADER_BYTES + ZLIB_TRAILER_BYTES) {
        return false;
    }
    std::uint64_t fileAt = 0;
    std::uint64_t streamAt = ZLIB_HEADER_BYTES;
    for (const PieceRecord& piece : index.pieces) {
        if (piece.fileOffset != fileAt || piece.streamOffset != streamAt || piece.fileLength == 0 ||
            piece.fileLength > PIECE_BYTES_MAX || piece.streamLength == 0 ||
            piece.streamLength > index.streamSize) {
            return false;
        }
        fileAt += piece.fileLength;
        streamAt += piece.streamLength;
    }
    return fileAt == index.fileSize && streamAt + ZLIB_TRAILER_BYTES == index.streamSize;
}

// A zlib header as zlib takes it without a dictionary: deflate, a window of
// at most 32 KiB, a valid check, no preset dictionary.
bool plainZlibHeader(const unsigned char* header) {
    const unsigned cmf = header[0];
    const unsigned flg = header[1];
    return (cmf & 0x0f) == 8 && (cmf >> 4) <= 7 && (cmf * 256 + flg) % 31 == 0 && (flg & 0x20) == 0;
}

// The CRC-32 of the whole file from its pieces'.
std::uint32_t fileCrcOf(const PieceIndex& index) {
    uLong crc = 0;
    for (const PieceRecord& piece : index.pieces) {
        crc = crc32_combine(crc, piece.crc, static_cast<z_off_t>(piece.fileLength));
    }
    return static_cast<std::uint32_t>(crc);
}

// The helper threads, kept for the process with their workers' buffers: a
// game of a thousand files of a few hundred KiB spent more on starting eight
// threads and mapping their buffers for each than on inflating it. Never
// destroyed, as the threads it holds live until the process ends.
class HelperPool {
  public:
    static HelperPool& shared() {
        static HelperPool& pool = *new HelperPool;
        return pool;
    }

    std::mutex& turn() { return turn_; }

    // Offers work to up to `wanted` helpers, started as needed (fewer when
    // threads cannot be started: the caller's own worker does the rest).
    void offer(Work& work, unsigned wanted) {
        std::lock_guard<std::mutex> lock(mutex_);
        while (threads_ < wanted && startDetachedThread(serve, this)) {
            ++threads_;
        }
        work_ = &work;
        open_ = std::min(wanted, threads_);
        ++generation_;
        wake_.notify_all();
    }

    // Takes the offer back from helpers that have not joined it, then waits
    // until those that did have left it; progress is told meanwhile.
    void withdraw(Work& work, ProgressReport& report) {
        std::unique_lock<std::mutex> lock(mutex_);
        open_ = 0;
        work_ = nullptr;
        while (work.helpersRunning > 0) {
            ended_.wait_for(lock, ProgressReport::PROGRESS_INTERVAL);
            lock.unlock();
            report.tell(work);
            lock.lock();
        }
    }

  private:
    static void serve(void* self) {
        auto& pool = *static_cast<HelperPool*>(self);
        Worker worker;
        std::uint64_t seen = 0;
        std::unique_lock<std::mutex> lock(pool.mutex_);
        for (;;) {
            pool.wake_.wait(lock, [&] { return pool.generation_ != seen && pool.open_ > 0; });
            seen = pool.generation_;
            --pool.open_;
            Work& work = *pool.work_;
            ++work.helpersRunning;
            lock.unlock();
            if (worker.usable()) {
                worker.run(work, nullptr);
            }
            lock.lock();
            --work.helpersRunning;
            pool.ended_.notify_all();
        }
    }

    std::mutex turn_;  // held by the caller whose work is offered
    std::mutex mutex_;
    std::condition_variable wake_;   // work is offered
    std::condition_variable ended_;  // a helper left its work
    Work* work_ = nullptr;
    unsigned open_ = 0;  // helpers the work offered may still take
    unsigned threads_ = 0;
    std::uint64_t generation_ = 0;
};

}  // namespace

bool inflatePiecesSideBySide(const std::string& streamPath, const PieceIndex& index,
                             const std::string& targetPath, unsigned threads, std::string& error,
                             const std::atomic<bool>* stop, const InflateProgress& progress) {
    if (!piecesCoverTheStream(index)) {
        error = "the piece index does not describe a whole stream";
        return false;
    }
    if (fileCrcOf(index) != index.fileCrc) {
        error = "the pieces' CRC-32s do not make the file's";
        return false;
    }
    std::int64_t streamLength = 0;
    HandleOwner stream(openRegularFile(streamPath.c_str(), streamLength));
    if (stream.get() == NO_FILE) {
        error = "cannot open the stream";
        return false;
    }
    if (static_cast<std::uint64_t>(streamLength) != index.streamSize) {
        error = "the stream is " + std::to_string(streamLength) + " bytes, its index says " +
                std::to_string(index.streamSize);
        return false;
    }
    unsigned char header[ZLIB_HEADER_BYTES];
    if (!readExactly(stream.get(), header, sizeof header, 0) || !plainZlibHeader(header)) {
        error = "the stream does not start with a plain zlib header";
        return false;
    }
    HandleOwner target(createScratchHandle(targetPath.c_str()));
    if (target.get() == NO_FILE) {
        error = "cannot create " + targetPath + ": " + std::strerror(errno);
        return false;
    }
    Work work(index, stream.get(), target.get(), stop);
    const auto count = static_cast<unsigned>(std::clamp<std::size_t>(
        std::min<std::size_t>(threads, index.pieces.size()), 1, MAX_THREADS));
    ProgressReport report(progress);
    {
        // A helper without memory for its buffers takes no piece and leaves
        // the work to the others; the caller's own worker is kept as theirs are.
        HelperPool& pool = HelperPool::shared();
        // One stream at a time has the helpers; another caller waits its turn.
        const std::lock_guard<std::mutex> turn(pool.turn());
        pool.offer(work, count - 1);
        thread_local Worker worker;
        if (worker.usable()) {
            worker.run(work, &report);
        }
        pool.withdraw(work, report);
    }
    if (!work.schedule.allInflated(error)) {
        return false;
    }
    if (!closeWrittenFile(target.release())) {
        error = std::string("cannot write the inflated file: ") + std::strerror(errno);
        return false;
    }
    if (progress) {
        progress(index.fileSize);
    }
    return true;
}
