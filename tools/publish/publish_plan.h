// What an earlier publish into OUT_DIR left, and what of it a new publish may keep or must remove.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "publish/manifest_writer.h"
#include "publish/release_scan.h"
#include "publish/stream_writer.h"

struct PreviousPublish {
    bool found = false;  // OUT_DIR holds an update.dat or the publisher's state
    int level = -1;      // deflate level of the streams; -1 unknown
    std::uint64_t pieceBytes =
        COMPRESS_PIECE_BYTES;                   // how the streams were cut (older states: 1 MiB)
    std::map<std::string, ManifestLine> lines;  // by name, from the old update.dat
};

// Reads OUT_DIR/update.dat and the state folder, if there.
PreviousPublish loadPreviousPublish(const std::string& outDir);

// What OUT_DIR holds before a publish: nothing yet (a new or empty folder), or an
// earlier publish (loadPreviousPublish). False with error when OUT_DIR is not a
// folder, or is a folder of other files: the publish would mix its tree into them.
bool findPreviousPublish(const std::string& outDir, PreviousPublish& previous, std::string& error);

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

// True when the file's old stream might be kept (same name and size, streams of the
// same level and piece size), so that the check reads the file before any compress.
bool mayKeepStream(const PreviousPublish& previous, const ReleaseFile& file, int level,
                   std::uint64_t pieceBytes);

// The state file's text for a publish at this level and piece size.
std::string formatPublishState(int level, std::uint64_t pieceBytes);

// The old line a file may keep its stream from: same size and CRC-32, streams
// written at the same level and piece size (so that the tree stays what a fresh publish would
// write). nullptr when the file must be compressed again. The caller still
// checks that the stream on disk is whole.
const ManifestLine* reusableLine(const PreviousPublish& previous, const std::string& name,
                                 const SourceDigest& digest, int level, std::uint64_t pieceBytes);

// Names of the old manifest that the new release no longer has and whose
// streams are to be deleted. Names the updater would refuse are left out, so
// that a hand-edited update.dat cannot make the publisher delete outside OUT_DIR.
std::vector<std::string> leftNames(const PreviousPublish& previous,
                                   const std::vector<ReleaseFile>& files);

// True when one name is a folder of the other ("a" and "a/b"): the old one must
// go before the new one can be put in place.
bool namesCollide(const std::string& a, const std::string& b);

// Deletes OUT_DIR/name, then its folders up to OUT_DIR while they are empty.
// A file already gone is no error. False with a message.
bool removeStream(const std::string& outDir, const std::string& name, std::string& error);

// The streams of a release's files that leave it, and what of them a commit has removed.
struct LeftStreams {
    std::vector<std::string> names;  // leftNames
    std::vector<bool> removed;       // by index of names
};

// The first step of the commit: renames the staged stream of every file of `staged`
// (indices into work) and its piece index into place in OUT_DIR, removing first a left
// stream in the way of one ("a" of the old release where "a/b" now goes, or the other
// way round), and then every index of a file that no longer gets one. The old update.dat
// stays valid for what is in place at every step. False with error.
bool putStreamsInPlace(const std::string& outDir, const std::vector<FileWork>& work,
                       const std::vector<std::size_t>& staged, LeftStreams& left,
                       std::string& error);

// The last step of the commit, after update.dat: removes the left streams and their
// indexes, and names each in removed. False with error.
bool removeLeftStreams(const std::string& outDir, LeftStreams& left,
                       std::vector<std::string>& removed, std::string& error);
