#include "publish/publisher.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <list>
#include <mutex>
#include <numeric>
#include <system_error>
#include <thread>

#include "base/atomic_write.h"
#include "base/unique_fd.h"
#include "publish/parallel_jobs.h"
#include "publish/piece_index_writer.h"
#include "publish/progress_bar.h"
#include "publish/publish_plan.h"
#include "publish/release_scan.h"
#include "publish/stream_writer.h"

namespace fs = std::filesystem;

namespace {

unsigned workerCount(unsigned requested) {
    if (requested > 0) {
        return requested;
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

// Indices of work sorted largest file first (names break ties, for a stable order).
std::vector<std::size_t> largestFirst(const std::vector<FileWork>& work,
                                      const std::vector<std::size_t>& subset) {
    std::vector<std::size_t> order = subset;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return work[a].file->size > work[b].file->size;
    });
    return order;
}

class ErrorList {
  public:
    explicit ErrorList(std::vector<std::string>& errors) : errors_(errors) {}
    void add(std::string message) {
        std::lock_guard lock(mutex_);
        failed.store(true);
        errors_.push_back(std::move(message));
    }
    std::atomic<bool> failed{false};

  private:
    std::mutex mutex_;
    std::vector<std::string>& errors_;
};

// Counts a file of the phase as done on every way out of its job.
struct FileDone {
    ProgressBar& bar;
    ~FileDone() { bar.fileDone(); }
};

// What the steps of one publish share.
struct PublishRun {
    const PublishOptions& options;
    const PublishFolders& folders;
    const PreviousPublish& previous;
    std::vector<FileWork>& work;
    unsigned threads;
    ErrorList& failures;
    ProgressBar& bar;
};

// The state folder locked, and a fresh staging folder in it (what a crashed publish
// left there goes); the staging folder is removed again on every way out.
class Staging {
  public:
    bool open(const PublishFolders& folders, std::string& error) {
        std::error_code ec;
        fs::create_directories(folders.stateDir, ec);
        if (ec) {
            error = "cannot create " + folders.stateDir + ": " + ec.message();
            return false;
        }
        if (!lockOutDir(folders.stateDir, lock_, error)) {
            return false;
        }
        fs::remove_all(folders.stagingDir, ec);  // what a crashed publish left
        fs::create_directories(folders.stagingDir, ec);
        if (ec) {
            error = "cannot create " + folders.stagingDir + ": " + ec.message();
            return false;
        }
        path_ = folders.stagingDir;
        return true;
    }
    Staging() = default;
    Staging(const Staging&) = delete;
    Staging& operator=(const Staging&) = delete;
    ~Staging() {
        if (!path_.empty()) {
            std::error_code ignored;
            fs::remove_all(path_, ignored);
        }
    }

  private:
    UniqueFd lock_;
    std::string path_;
};

// The check: every file gets its extra fields; a file whose old stream might be kept
// (mayKeepStream) is read now, and keeps its stream once that stream checks out. Any
// other file is read only once, by the compress that also gives its CRC-32.
void checkKeptStreams(PublishRun& run) {
    const PublishOptions& options = run.options;
    std::vector<FileWork>& work = run.work;
    auto mayKeep = [&](const FileWork& item) {
        return mayKeepStream(run.previous, *item.file, options.level, options.pieceBytes);
    };
    std::uint64_t checkTotal = 0;
    std::vector<std::size_t> all(work.size());
    std::iota(all.begin(), all.end(), 0);
    for (const FileWork& item : work) {
        if (mayKeep(item)) {
            checkTotal += 2 * item.file->size;  // read, then its old stream verified
        }
    }
    run.bar.start("Checking", checkTotal, work.size());
    std::vector<std::size_t> order = largestFirst(work, all);
    runParallelJobs(order.size(), run.threads, [&](std::size_t k) {
        FileDone done{run.bar};
        FileWork& item = work[order[k]];
        auto progress = [&](std::uint64_t bytes) { run.bar.add(bytes); };
        std::string error;
        if (options.extraFields && !options.extraFields(item.file->path, item.extraFields, error)) {
            run.failures.add(item.file->name + ": " + error);
            return;
        }
        if (!mayKeep(item)) {
            return;
        }
        if (!digestSource(item.file->path, item.digest, progress, run.failures.failed, error)) {
            if (!error.empty()) {  // empty: stopped by a failure elsewhere
                run.failures.add(item.file->name + ": " + error);
            }
            return;
        }
        item.digested = true;
        const ManifestLine* old = reusableLine(run.previous, item.file->name, item.digest,
                                               options.level, options.pieceBytes);
        if (old == nullptr) {
            return;
        }
        const std::string streamPath = run.folders.outDir + "/" + item.file->name;
        // A kept stream keeps its index only when that is what this publish would write.
        if (item.indexed &&
            !pieceIndexFits(streamPath + std::string(PIECE_INDEX_SUFFIX), *old,
                            streamPieceBytes(item.file->size, options.pieceBytes, true))) {
            return;
        }
        struct stat info {};
        if (::lstat(streamPath.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
            static_cast<std::uint64_t>(info.st_size) != old->compressedSize) {
            return;
        }
        std::string ignored;
        if (verifyStream(streamPath, item.digest, progress, run.failures.failed, ignored)) {
            item.reuse = true;
            item.compressedSize = old->compressedSize;
        }
    });
    run.bar.finish();
}

// Compresses one file into its staged stream (compressFile checks what it writes)
// and, when it gets one, stages its piece index beside it.
void compressOne(PublishRun& run, FileWork& item, unsigned pieceThreads, UniqueFd* syncLater) {
    FileDone done{run.bar};
    auto progress = [&](std::uint64_t bytes) { run.bar.add(bytes); };
    StreamResult result;
    std::string error;
    const std::uint64_t pieceBytes =
        streamPieceBytes(item.file->size, run.options.pieceBytes, item.indexed);
    const PieceOptions pieces{pieceBytes, item.indexed ? &item.pieces : nullptr};
    if (!compressFile(item.file->path, item.staged, run.options.level, pieceThreads, result,
                      progress, run.failures.failed, error, syncLater, pieces)) {
        if (!error.empty()) {  // empty: stopped by a failure elsewhere
            run.failures.add(item.file->name + ": " + error);
        }
        return;
    }
    bool changed = item.digested ? result.source.size != item.digest.size ||
                                       result.source.crc != item.digest.crc
                                 : result.source.size != item.file->size;
    if (changed) {
        run.failures.add(item.file->name + ": changed while it was being published");
        return;
    }
    item.digest = result.source;
    item.compressedSize = result.compressedSize;
    if (item.indexed) {
        std::string text =
            formatPieceIndex(makePieceIndex(pieceBytes, item.digest.size, item.digest.crc,
                                            item.compressedSize, std::move(item.pieces)));
        item.pieces = {};
        // Staged beside the stream; small, so written and flushed at once.
        if (!writeFileAtomically(item.staged + std::string(PIECE_INDEX_SUFFIX), text, error)) {
            run.failures.add(item.file->name + ": " + error);
        }
    }
}

// The fsyncs of the streams written on all threads, each on a thread of its own beside
// the files after it (a failed sync fails the publish); joined on every way out.
class BackgroundSyncs {
  public:
    explicit BackgroundSyncs(ErrorList& failures) : failures_(failures) {}
    BackgroundSyncs(const BackgroundSyncs&) = delete;
    BackgroundSyncs& operator=(const BackgroundSyncs&) = delete;
    ~BackgroundSyncs() { joinAll(); }

    void add(const FileWork& item, UniqueFd written) {
        pending_.push_back({&item, std::move(written)});
        auto sync = [&failures = failures_, file = &pending_.back()] {
            if (!syncAndClose(file->fd)) {
                failures.add(file->item->file->name + ": cannot write " + file->item->staged +
                             ": " + errnoText());
            }
        };
        try {
            threads_.emplace_back(sync);
        } catch (const std::system_error&) {
            sync();
        }
    }
    void joinAll() {
        for (std::thread& thread : threads_) {
            thread.join();
        }
        threads_.clear();
    }

  private:
    struct PendingSync {
        const FileWork* item;
        UniqueFd fd;
    };
    ErrorList& failures_;
    std::list<PendingSync> pending_;  // stable: the threads hold pointers
    std::vector<std::thread> threads_;
};

// The files of many pieces, one after the other, each on all threads.
void compressWholeCore(PublishRun& run, const std::vector<std::size_t>& wholeCore,
                       BackgroundSyncs& syncs) {
    for (std::size_t index : wholeCore) {
        if (run.failures.failed.load()) {
            break;
        }
        FileWork& item = run.work[index];
        UniqueFd written;
        compressOne(run, item, run.threads, &written);
        if (written.valid()) {
            syncs.add(item, std::move(written));
        }
    }
}

// The compress of every file that keeps no stream, into the staging folder: a file
// of many pieces gets all threads to itself (one after the other); the rest share
// the threads one file each, largest first. Returns the files compressed.
std::vector<std::size_t> compressStreams(PublishRun& run) {
    std::vector<std::size_t> toCompress;
    std::uint64_t compressTotal = 0;
    for (std::size_t i = 0; i < run.work.size(); ++i) {
        if (!run.work[i].reuse) {
            toCompress.push_back(i);
            run.work[i].staged = run.folders.stagingDir + "/" + std::to_string(i);
            compressTotal += run.work[i].file->size;
        }
    }
    run.bar.start("Compressing", compressTotal, toCompress.size());
    std::vector<std::size_t> wholeCore;
    std::vector<std::size_t> shared;
    for (std::size_t index : largestFirst(run.work, toCompress)) {
        bool large = run.work[index].file->size / COMPRESS_PIECE_BYTES >= 4ull * run.threads;
        (large && run.threads > 1 ? wholeCore : shared).push_back(index);
    }
    BackgroundSyncs syncs(run.failures);
    compressWholeCore(run, wholeCore, syncs);
    runParallelJobs(shared.size(), run.threads,
                    [&](std::size_t k) { compressOne(run, run.work[shared[k]], 1, nullptr); });
    syncs.joinAll();
    run.bar.finish();
    return toCompress;
}

// The lines of the new update.dat, in the release's order, and the summary's counts.
void summarize(const std::vector<FileWork>& work, PublishSummary& summary) {
    for (const FileWork& item : work) {
        ManifestLine line;
        line.name = item.file->name;
        line.compressedSize = item.compressedSize;
        line.size = item.digest.size;
        line.crc = item.digest.crc;
        line.extraFields = item.extraFields;
        summary.manifest.push_back(line);
        summary.totalSize += line.size;
        summary.totalCompressed += line.compressedSize;
        (item.reuse ? summary.kept : summary.compressed).push_back(line.name);
    }
}

bool checkOptions(const PublishOptions& options, std::string& error) {
    if (options.level < 0 || options.level > 9) {
        error = "level must be 0 to 9";
        return false;
    }
    if (options.pieceBytes < PIECE_BYTES_MIN || options.pieceBytes > PIECE_BYTES_MAX) {
        error = "the piece size must be " + std::to_string(PIECE_BYTES_MIN) + " to " +
                std::to_string(PIECE_BYTES_MAX) + " bytes";
        return false;
    }
    return true;
}

}  // namespace

bool lockOutDir(const std::string& stateDir, UniqueFd& lock, std::string& error) {
    lock = UniqueFd(::open((stateDir + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (!lock.valid()) {
        error = "cannot create " + stateDir + "/lock: " + errnoText();
        return false;
    }
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        error = "another publish into this folder is running (" + stateDir + "/lock)";
        return false;
    }
    return true;
}

bool publishRelease(const PublishOptions& options, PublishSummary& summary,
                    std::vector<std::string>& errors) {
    summary = {};
    // The steps before the parallel ones stop at their first problem; the scan, the
    // check and the compress report every problem they find.
    std::string error;
    auto failed = [&] {
        errors.push_back(error);
        return false;
    };
    PublishFolders folders;
    if (!checkOptions(options, error) ||
        !resolvePublishFolders(options.releaseDir, options.outDir, folders, error)) {
        return failed();
    }
    std::vector<ReleaseFile> files;
    if (!scanRelease(folders.release, files, errors)) {
        return false;
    }
    PreviousPublish previous;
    Staging staging;
    if (!findPreviousPublish(folders.outDir, previous, error) || !staging.open(folders, error)) {
        return failed();
    }

    std::vector<FileWork> work(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        work[i].file = &files[i];
        work[i].indexed = files[i].size >= std::max<std::uint64_t>(1, options.indexMinBytes);
    }
    ErrorList failures(errors);
    ProgressBar bar(options.showProgress);
    PublishRun run{options, folders, previous, work, workerCount(options.jobs), failures, bar};
    checkKeptStreams(run);
    if (failures.failed.load()) {
        return false;
    }
    const std::vector<std::size_t> staged = compressStreams(run);
    if (failures.failed.load()) {
        return false;
    }

    // Commit: streams first, update.dat last, then what left the release.
    LeftStreams left{leftNames(previous, files), {}};
    if (!putStreamsInPlace(folders.outDir, work, staged, left, error)) {
        return failed();
    }
    if (!syncDirectory(folders.outDir)) {
        error = "cannot sync " + folders.outDir + ": " + errnoText();
        return failed();
    }
    summarize(work, summary);
    const std::string manifest = formatManifest(summary.manifest);
    if (!writeFileAtomically(folders.stateDir + "/state",
                             formatPublishState(options.level, options.pieceBytes), error) ||
        !commitManifest(folders.outDir, manifest, options.beforeManifest, error) ||
        !removeLeftStreams(folders.outDir, left, summary.removed, error)) {
        return failed();
    }
    return true;
}
