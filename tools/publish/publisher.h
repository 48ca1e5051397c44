// Publishing a release folder into a server tree: the streams, then update.dat, incrementally.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "publish/manifest_writer.h"
#include "publish/stream_writer.h"

struct PublishOptions {
    std::string releaseDir;
    std::string outDir;
    int level = 9;      // deflate level, 0-9
    unsigned jobs = 0;  // worker threads; 0: one per core
    // Files of at least indexMinBytes are deflated in pieces of this size
    // (see streamPieceBytes) and get a piece index beside their stream
    // ("<name>.rvk-pieces").
    std::uint64_t pieceBytes = PIECE_BYTES_DEFAULT;
    std::uint64_t indexMinBytes = PIECE_INDEX_MIN_FILE;
    bool showProgress = false;
    // Optional: fields after the CRC for one file (e.g. ",<sha256>"), called
    // on the worker threads with the file's path in the release. Returning
    // false fails the publish with the message.
    std::function<bool(const std::string& path, std::string& extraFields, std::string& error)>
        extraFields;
    // Called with the final manifest bytes after every stream is in place and
    // before update.dat is replaced (a signing step writes its signature here).
    // Returning false aborts the publish with the message; update.dat stays old.
    std::function<bool(const std::string& manifest, std::string& error)> beforeManifest;
};

struct PublishSummary {
    std::vector<std::string> compressed;  // streams written by this publish
    std::vector<std::string> kept;        // unchanged files whose stream stayed
    std::vector<std::string> removed;     // streams of files that left the release
    std::vector<ManifestLine> manifest;   // what update.dat now says
    std::uint64_t totalSize = 0;
    std::uint64_t totalCompressed = 0;
};

// Publishes releaseDir into outDir (created if missing). On failure every
// problem is appended to errors, false is returned, and the old update.dat (if
// any) stays in place; streams already published stay valid for it when the
// failure came before the commit (the usual case: scan, read, compress and
// verify all happen first).
bool publishRelease(const PublishOptions& options, PublishSummary& summary,
                    std::vector<std::string>& errors);

// Takes the exclusive lock of OUT_DIR's state folder (stateDir), so that two publishes,
// or a publish and a re-sign, cannot interleave; false with error when another holds it.
bool lockOutDir(const std::string& stateDir, UniqueFd& lock, std::string& error);
