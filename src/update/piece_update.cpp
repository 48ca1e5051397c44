#include "update/piece_update.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/build_settings.h"
#include "base/file_ops.h"
#include "base/scratch_file.h"
#include "base/unique_fd.h"
#include "download/download_progress.h"
#include "download/range_fetch.h"
#include "download/transfers.h"
#include "formats/entry_name.h"
#include "formats/piece_index.h"
#include "log/log_safe_name.h"
#include "update/entry_log.h"
#include "update/local_check.h"
#include "update/piece_match.h"
#include "update/piece_rebuild.h"
#include "update/signed_manifest.h"

namespace {

constexpr const char* REBUILD_TARGET = "temp";

// The largest file of this run that had no index published (-1: none yet).
// The publisher indexes every file from one size up, so a smaller one has none
// either and is not asked for it: without this, each stale small file would
// cost a request that finds nothing.
std::int64_t unindexedUpTo = -1;

// Removes the try's files on every way out.
struct TryFiles {
    std::string scratch;
    ~TryFiles() {
        removeFile(scratch.c_str());
        removeFile(REBUILD_TARGET);
    }
};

bool writeEmptyFile(const std::string& path) {
    UniqueFile file(openScratchFile(path.c_str(), ScratchMode::CREATE));
    return file != nullptr && std::fclose(file.release()) == 0;
}

// One of the run's entry lines: a manifest that lists a big file many times
// must not write this line many times past the run's bound.
bool fallBack(const std::string& name, const std::string& why) {
    if (entryLogOpen()) {
        logEntryLine("Piece update of " + shortLogName(name) + " not used (" + why +
                     "):  fetching it whole");
    }
    return false;
}

// The deflate bytes of the pieces the old file lacks, neighbours joined.
std::vector<ByteRange> rangesToFetch(const PieceIndex& index,
                                     const std::vector<PieceSource>& sources) {
    std::vector<ByteRange> ranges;
    for (std::size_t i = 0; i < index.pieces.size(); ++i) {
        if (sources[i].local) {
            continue;
        }
        const PieceRecord& piece = index.pieces[i];
        if (!ranges.empty() && ranges.back().first + ranges.back().length == piece.streamOffset) {
            ranges.back().length += piece.streamLength;
        } else {
            ranges.push_back({piece.streamOffset, piece.streamLength});
        }
    }
    return ranges;
}

}  // namespace

void startPieceUpdates() {
    unindexedUpTo = -1;
}

bool indexMayBePublished(std::int64_t sizeBytes) {
    return sizeBytes >= buildSettings().pieceIndexMinBytes && sizeBytes > unindexedUpTo;
}

void noteNoPieceIndex(std::int64_t sizeBytes) {
    unindexedUpTo = std::max(unindexedUpTo, sizeBytes);
}

bool pieceIndexDescribes(const PieceIndex& index, const ManifestEntry& entry) {
    return index.fileSize == static_cast<std::uint64_t>(parseManifestLength(entry[2])) &&
           index.fileCrc == static_cast<std::uint32_t>(parseManifestNumber(entry[3])) &&
           index.streamSize == static_cast<std::uint64_t>(parseManifestLength(entry[1]));
}

bool piecesMayBeTried(const ManifestEntry& entry) {
    const BuildSettings& settings = buildSettings();
    const std::string& name = entry[0];
    const std::int64_t size = parseManifestLength(entry[2]);
    const std::int64_t streamSize = parseManifestLength(entry[1]);
    return settings.readPieceIndexes && !name.empty() && indexMayBePublished(size) &&
           streamSize > 0 && regularFileLength(name.c_str()) >= 0;
}

bool updateFromPieces(const ManifestEntry& entry) {
    if (!piecesMayBeTried(entry)) {
        return false;
    }
    const std::string& name = entry[0];
    const std::int64_t size = parseManifestLength(entry[2]);
    TryFiles files{entryScratchPath(name, DOWNLOAD_SCRATCH_SUFFIX)};
    removeFile(files.scratch.c_str());
    const std::string url = transferUrl(name);

    SmallFileResult indexFetch;
    if (!fetchSmallFile(url + std::string(PIECE_INDEX_SUFFIX), files.scratch, PIECE_INDEX_MAX_BYTES,
                        indexFetch)) {
        // None published (an older publisher, a file that had none) is no failure of a try.
        if (indexFetch.httpStatus == 404) {
            noteNoPieceIndex(size);
            return false;
        }
        return fallBack(name, "no piece index: " + indexFetch.failure);
    }
    std::string error;
    PieceIndex index;
    if (!readPieceIndexFile(files.scratch, index, error)) {
        return fallBack(name, "piece index refused: " + error);
    }
    removeFile(files.scratch.c_str());
    if (!pieceIndexDescribes(index, entry)) {
        return fallBack(name, "the piece index describes another file");
    }

    std::vector<PieceSource> sources;
    if (!matchPieces(name, index, sources)) {
        return fallBack(name, "the old file cannot be read");
    }
    const std::vector<ByteRange> ranges = rangesToFetch(index, sources);
    std::uint64_t expected = 0;
    for (const ByteRange& range : ranges) {
        expected += range.length;
    }
    // Most of the stream is as cheap whole, and a failed try would cost it twice.
    if (expected > index.streamSize / 4 * 3) {
        return fallBack(name, "most pieces changed");
    }
    RangeFetchResult fetched;
    bool complete =
        expected == 0 || fetchRanges(
                             url, ranges, index.streamSize, files.scratch,
                             [expected](std::uint64_t now) {
                                 onDownloadProgress(nullptr, static_cast<double>(expected),
                                                    static_cast<double>(now), 0, 0);
                             },
                             fetched);
    if (fetched.storedBytes != expected) {
        logForEntry("Invalid Range Size", name);
    }
    if (!complete) {
        return fallBack(name, fetched.failure);
    }
    if (expected == 0 && !writeEmptyFile(files.scratch)) {
        return fallBack(name, "cannot write " + files.scratch);
    }
    removeFile(REBUILD_TARGET);
    if (!rebuildFromPieces(name, index, sources, files.scratch, REBUILD_TARGET, error)) {
        return fallBack(name, error);
    }
    removeFile(files.scratch.c_str());
    // The same check as a whole fetch's, on the whole rebuilt file.
    if (checkInflatedFile(entry, REBUILD_TARGET) != InflatedCheck::MATCHES) {
        return fallBack(name, "the rebuilt file fails its check");
    }
    if (signaturesRequired() && !inflatedSha256Matches(entry, REBUILD_TARGET)) {
        return fallBack(name, "the rebuilt file fails its SHA-256");
    }
    if (!replaceFile(REBUILD_TARGET, name.c_str())) {
        return fallBack(name, "the rebuilt file cannot be put in place");
    }
    return true;
}
