#include "update/indexed_inflate.h"

#include <algorithm>
#include <cstdint>
#include <thread>

#include "base/build_settings.h"
#include "base/file_ops.h"
#include "formats/entry_name.h"
#include "formats/piece_index.h"
#include "update/piece_inflate.h"
#include "update/piece_update.h"

namespace {

// Below two segments of the publisher's there is nothing to inflate side by
// side; the publisher starts a fresh segment every 256 KiB.
constexpr std::int64_t SEGMENT_BYTES = std::int64_t{256} << 10;
constexpr std::int64_t MIN_FILE_BYTES = 2 * SEGMENT_BYTES;
// More threads gain little: the writes into the page cache become the limit.
constexpr unsigned MAX_THREADS = 8;

// Asked once: the system reads it from a file each time.
unsigned inflateThreads() {
    static const unsigned threads = std::min(std::thread::hardware_concurrency(), MAX_THREADS);
    return threads;
}

std::string indexPathFor(const std::string& name) {
    return entryScratchPath(name, PIECE_INDEX_SUFFIX);
}

}  // namespace

bool indexHelpsInflate(const ManifestEntry& entry) {
    const std::int64_t size = parseManifestLength(entry[2]);
    return size >= MIN_FILE_BYTES && buildSettings().readPieceIndexes && !entry[0].empty() &&
           inflateThreads() > 1 && indexMayBePublished(size) && parseManifestLength(entry[1]) > 0;
}

TransferRequest indexRequest(const ManifestEntry& entry) {
    const std::string& name = entry[0];
    TransferRequest request;
    request.url = transferUrl(name) + std::string(PIECE_INDEX_SUFFIX);
    request.downloadPath = indexPathFor(name);
    request.bodyLimitBytes = static_cast<long long>(PIECE_INDEX_MAX_BYTES);
    request.name = name;  // shown as the entry's own while it is waited for
    return request;
}

bool inflateWithIndex(const ManifestEntry& entry, TransferId index, const std::string& downloadPath,
                      const char* target) {
    const std::string& name = entry[0];
    const std::string indexPath = indexPathFor(name);
    const TransferOutcome outcome = finishTransfer(index);
    PieceIndex pieces;
    std::string error;
    const bool read = outcome.complete && readPieceIndexFile(indexPath, pieces, error);
    removeFile(indexPath.c_str());
    if (!outcome.complete) {
        // None published: smaller files have none either.
        if (outcome.httpStatus == 404) {
            noteNoPieceIndex(parseManifestLength(entry[2]));
        }
        return false;
    }
    if (!read || !pieceIndexDescribes(pieces, entry)) {
        return false;
    }
    // No more threads than segments: the others would only try pieces that need their window.
    const auto threads = static_cast<unsigned>(std::clamp<std::int64_t>(
        static_cast<std::int64_t>(pieces.fileSize) / SEGMENT_BYTES, 2, inflateThreads()));
    if (!inflatePiecesSideBySide(downloadPath, pieces, target, threads, error)) {
        removeFile(target);
        return false;
    }
    return true;
}
