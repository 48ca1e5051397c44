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
