#include "publish/publisher.h"

#include <dirent.h>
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

#include "publish/parallel_jobs.h"
#include "publish/piece_index_writer.h"
#include "publish/progress_bar.h"
#include "publish/publish_plan.h"
#include "publish/release_scan.h"
#include "publish/stream_writer.h"
#include "update/atomic_write.h"
#include "update/unique_fd.h"

namespace fs = std::filesystem;

namespace {

bool isInside(const fs::path& inner, const fs::path& outer) {
    auto [innerEnd, outerEnd] =
        std::mismatch(inner.begin(), inner.end(), outer.begin(), outer.end());
    return outerEnd == outer.end();
}

bool folderIsEmpty(const std::string& path) {
    std::error_code ec;
    return fs::is_empty(path, ec) && !ec;
}

// Creates the folders of OUT_DIR/name (not the file itself).
bool makeParents(const std::string& outDir, const std::string& name, std::string& error) {
    std::size_t slash = name.rfind('/');
    if (slash == std::string::npos) {
        return true;
    }
    std::error_code ec;
    fs::create_directories(outDir + "/" + name.substr(0, slash), ec);
    if (ec) {
        error = "cannot create the folder of " + outDir + "/" + name + ": " + ec.message();
        return false;
    }
    return true;
}

unsigned workerCount(unsigned requested) {
    if (requested > 0) {
        return requested;
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

// One release file on its way through the publish.
struct FileWork {
    const ReleaseFile* file = nullptr;
    SourceDigest digest;
    bool digested = false;  // digest read in the check (otherwise it comes from the compress)
    std::uint64_t compressedSize = 0;
    bool reuse = false;
    std::string extraFields;
    std::string staged;    // staged stream path when compressed anew
    bool indexed = false;  // gets a piece index beside its stream
    std::vector<PieceRecord> pieces;
};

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

// Deletes the piece index of OUT_DIR/name; one that is not there (or whose
// folder is a file now) is no error.
bool removeIndexOf(const std::string& outDir, const std::string& name,
                   std::vector<std::string>& errors) {
    const std::string path = outDir + "/" + name + std::string(PIECE_INDEX_SUFFIX);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) {
        errors.push_back("cannot remove " + path + ": " + errnoText());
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
    if (options.level < 0 || options.level > 9) {
        errors.push_back("level must be 0 to 9");
        return false;
    }
    if (options.pieceBytes < PIECE_BYTES_MIN || options.pieceBytes > PIECE_BYTES_MAX) {
        errors.push_back("the piece size must be " + std::to_string(PIECE_BYTES_MIN) + " to " +
                         std::to_string(PIECE_BYTES_MAX) + " bytes");
        return false;
    }
    std::error_code ec;
    fs::path release = fs::canonical(options.releaseDir, ec);
    if (ec || !fs::is_directory(release)) {
        errors.push_back("release folder " + options.releaseDir + " is not a readable folder");
        return false;
    }
    fs::path out = fs::weakly_canonical(fs::absolute(options.outDir), ec);
    if (ec) {
        errors.push_back("cannot resolve output folder " + options.outDir + ": " + ec.message());
        return false;
    }
    out = out.lexically_normal();
    if (out.filename().empty()) {
        out = out.parent_path();  // "out/" names the same folder as "out"
    }
    if (isInside(out, release)) {
        errors.push_back("output folder " + out.string() + " is inside the release folder " +
                         release.string() + " (it would publish itself)");
        return false;
    }
    if (isInside(release, out)) {
        errors.push_back("release folder " + release.string() + " is inside the output folder " +
                         out.string());
        return false;
    }
    const std::string outDir = out.string();
    const std::string stateDir = outDir + "/" + std::string(PUBLISH_STATE_DIR);
    const std::string stagingDir = stateDir + "/staging";

    std::vector<ReleaseFile> files;
    if (!scanRelease(release.string(), files, errors)) {
        return false;
    }

    PreviousPublish previous;
    if (fs::exists(out, ec)) {
        if (!fs::is_directory(out, ec)) {
            errors.push_back("output folder " + outDir + " is not a folder");
            return false;
        }
        previous = loadPreviousPublish(outDir);
        if (!previous.found && !folderIsEmpty(outDir)) {
            errors.push_back("output folder " + outDir +
                             " is not empty and holds no earlier publish; choose a new or "
                             "empty folder");
            return false;
        }
    }
    fs::create_directories(stateDir, ec);
    if (ec) {
        errors.push_back("cannot create " + stateDir + ": " + ec.message());
        return false;
    }
    UniqueFd lock;
    std::string message;
    if (!lockOutDir(stateDir, lock, message)) {
        errors.push_back(message);
        return false;
    }
    fs::remove_all(stagingDir, ec);  // what a crashed publish left
    fs::create_directories(stagingDir, ec);
    if (ec) {
        errors.push_back("cannot create " + stagingDir + ": " + ec.message());
        return false;
    }
    struct StagingCleaner {
        std::string path;
        ~StagingCleaner() {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
    } cleaner{stagingDir};

    std::vector<FileWork> work(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        work[i].file = &files[i];
        work[i].indexed = files[i].size >= std::max<std::uint64_t>(1, options.indexMinBytes);
    }
    std::vector<std::size_t> all(work.size());
    std::iota(all.begin(), all.end(), 0);
    const unsigned threads = workerCount(options.jobs);
    ErrorList failures(errors);
    ProgressBar bar(options.showProgress);

    // A file whose old stream might be kept (same name, size and level) is read
    // now; it keeps its stream once that stream checks out. Any other file is
    // read only once, by the compress that also gives its CRC-32.
    auto mayKeep = [&](const FileWork& item) {
        auto it = previous.lines.find(item.file->name);
        return previous.level == options.level && previous.pieceBytes == options.pieceBytes &&
               it != previous.lines.end() && it->second.size == item.file->size;
    };
    std::uint64_t checkTotal = 0;
    for (const FileWork& item : work) {
        if (mayKeep(item)) {
            checkTotal += 2 * item.file->size;  // read, then its old stream verified
        }
    }
    bar.start("Checking", checkTotal, work.size());
    std::vector<std::size_t> order = largestFirst(work, all);
    runParallelJobs(order.size(), threads, [&](std::size_t k) {
        FileDone done{bar};
        FileWork& item = work[order[k]];
        auto progress = [&](std::uint64_t bytes) { bar.add(bytes); };
        std::string error;
        if (options.extraFields && !options.extraFields(item.file->path, item.extraFields, error)) {
            failures.add(item.file->name + ": " + error);
            return;
        }
        if (!mayKeep(item)) {
            return;
        }
        if (!digestSource(item.file->path, item.digest, progress, failures.failed, error)) {
            if (!failures.failed.load() || error.rfind("stopped", 0) != 0) {
                failures.add(item.file->name + ": " + error);
            }
            return;
        }
        item.digested = true;
        const ManifestLine* old =
            reusableLine(previous, item.file->name, item.digest, options.level, options.pieceBytes);
        if (old == nullptr) {
            return;
        }
        // A kept stream keeps its index only when that is what this publish would write.
        if (item.indexed &&
            !pieceIndexFits(outDir + "/" + item.file->name + std::string(PIECE_INDEX_SUFFIX), *old,
                            streamPieceBytes(item.file->size, options.pieceBytes, true))) {
            return;
        }
        std::string streamPath = outDir + "/" + item.file->name;
        struct stat info {};
        if (::lstat(streamPath.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
            static_cast<std::uint64_t>(info.st_size) != old->compressedSize) {
            return;
        }
        std::string ignored;
        if (verifyStream(streamPath, item.digest, progress, failures.failed, ignored)) {
            item.reuse = true;
            item.compressedSize = old->compressedSize;
        }
    });
    bar.finish();
    if (failures.failed.load()) {
        return false;
    }

    std::vector<std::size_t> toCompress;
    std::uint64_t compressTotal = 0;
    for (std::size_t i = 0; i < work.size(); ++i) {
        if (!work[i].reuse) {
            toCompress.push_back(i);
            work[i].staged = stagingDir + "/" + std::to_string(i);
            compressTotal += work[i].file->size;
        }
    }
    bar.start("Compressing", compressTotal, toCompress.size());
    // A file of many pieces gets all threads to itself (one after the other);
    // the rest share the threads one file each, largest first.
    std::vector<std::size_t> wholeCore;
    std::vector<std::size_t> shared;
    for (std::size_t index : largestFirst(work, toCompress)) {
        bool large = work[index].file->size / COMPRESS_PIECE_BYTES >= 4ull * threads;
        (large && threads > 1 ? wholeCore : shared).push_back(index);
    }
    auto compressOne = [&](FileWork& item, unsigned pieceThreads, UniqueFd* syncLater) {
        FileDone done{bar};
        auto progress = [&](std::uint64_t bytes) { bar.add(bytes); };
        StreamResult result;
        std::string error;
        // compressFile checks the stream it writes (see there).
        const std::uint64_t pieceBytes =
            streamPieceBytes(item.file->size, options.pieceBytes, item.indexed);
        const PieceOptions pieces{pieceBytes, item.indexed ? &item.pieces : nullptr};
        if (!compressFile(item.file->path, item.staged, options.level, pieceThreads, result,
                          progress, failures.failed, error, syncLater, pieces)) {
            if (error.rfind("stopped", 0) != 0) {
                failures.add(item.file->name + ": " + error);
            }
            return;
        }
        bool changed = item.digested ? result.source.size != item.digest.size ||
                                           result.source.crc != item.digest.crc
                                     : result.source.size != item.file->size;
        if (changed) {
            failures.add(item.file->name + ": changed while it was being published");
            return;
        }
        item.digest = result.source;
        item.compressedSize = result.compressedSize;
        if (item.indexed) {
            std::string text = formatPieceIndex(makePieceIndex(pieceBytes, item.digest.size,
                                                               item.digest.crc, item.compressedSize,
                                                               std::move(item.pieces)));
            item.pieces = {};
            // Staged beside the stream; small, so written and flushed at once.
            if (!writeFileAtomically(item.staged + std::string(PIECE_INDEX_SUFFIX), text, &error)) {
                failures.add(item.file->name + ": " + error);
            }
        }
    };
    // The fsync of a file on all threads runs beside the files after it.
    struct PendingSync {
        FileWork* item;
        UniqueFd fd;
    };
    std::list<PendingSync> pending;  // stable: the threads hold pointers
    std::vector<std::thread> syncs;
    struct SyncJoiner {
        std::vector<std::thread>& threads;
        ~SyncJoiner() {
            for (std::thread& thread : threads) {
                thread.join();
            }
        }
    } joiner{syncs};
    for (std::size_t index : wholeCore) {
        if (failures.failed.load()) {
            break;
        }
        FileWork& item = work[index];
        UniqueFd written;
        compressOne(item, threads, &written);
        if (!written.valid()) {
            continue;
        }
        pending.push_back({&item, std::move(written)});
        auto sync = [&failures, file = &pending.back()] {
            if (!syncAndClose(file->fd)) {
                failures.add(file->item->file->name + ": cannot write " + file->item->staged +
                             ": " + errnoText());
            }
        };
        try {
            syncs.emplace_back(sync);
        } catch (const std::system_error&) {
            sync();
        }
    }
    runParallelJobs(shared.size(), threads,
                    [&](std::size_t k) { compressOne(work[shared[k]], 1, nullptr); });
    for (std::thread& thread : syncs) {
        thread.join();
    }
    syncs.clear();
    bar.finish();
    if (failures.failed.load()) {
        return false;
    }

    // Commit: streams first, update.dat last, then what left the release.
    std::vector<std::string> left = leftNames(previous, files);
    std::vector<bool> leftDone(left.size(), false);
    for (std::size_t index : toCompress) {
        const std::string& name = work[index].file->name;
        for (std::size_t j = 0; j < left.size(); ++j) {
            if (!leftDone[j] && namesCollide(left[j], name)) {
                // The index goes with its stream, or their folder stays in the way.
                if (!removeIndexOf(outDir, left[j], errors)) {
                    return false;
                }
                if (!removeStream(outDir, left[j], message)) {
                    errors.push_back(message);
                    return false;
                }
                leftDone[j] = true;
            }
        }
        std::string target = outDir + "/" + name;
        if (!makeParents(outDir, name, message)) {
            errors.push_back(message);
            return false;
        }
        if (::rename(work[index].staged.c_str(), target.c_str()) != 0) {
            errors.push_back("cannot put " + target + " in place: " + errnoText());
            return false;
        }
        const std::string indexTarget = target + std::string(PIECE_INDEX_SUFFIX);
        if (work[index].indexed &&
            ::rename((work[index].staged + std::string(PIECE_INDEX_SUFFIX)).c_str(),
                     indexTarget.c_str()) != 0) {
            errors.push_back("cannot put " + indexTarget + " in place: " + errnoText());
            return false;
        }
    }
    // An index that no longer fits its stream goes: the file shrank below the bound.
    for (const FileWork& item : work) {
        if (!item.indexed && !removeIndexOf(outDir, item.file->name, errors)) {
            return false;
        }
    }
    if (!syncDirectory(outDir)) {
        errors.push_back("cannot sync " + outDir + ": " + errnoText());
        return false;
    }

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
    std::string manifest = formatManifest(summary.manifest);
    if (!writeFileAtomically(stateDir + "/state",
                             formatPublishState(options.level, options.pieceBytes), &message)) {
        errors.push_back(message);
        return false;
    }
    if (options.beforeManifest && !options.beforeManifest(manifest, message)) {
        errors.push_back(message);
        return false;
    }
    if (!writeFileAtomically(outDir + "/update.dat", manifest, &message)) {
        errors.push_back(message);
        return false;
    }

    for (std::size_t j = 0; j < left.size(); ++j) {
        if (!removeIndexOf(outDir, left[j], errors)) {
            return false;
        }
        if (!leftDone[j] && !removeStream(outDir, left[j], message)) {
            errors.push_back(message);
            return false;
        }
        summary.removed.push_back(left[j]);
    }
    return true;
}
