// The studio's build settings (base URL, signing key, CA file), as the run and the worker read
// them.
#pragma once

#include <string>

struct BuildSettings {
    std::string baseUrl;       // "http(s)://host[:port]/updates/"
    std::string publicKeyHex;  // Ed25519 key, 64 hex digits; empty: unsigned manifests
    std::string caFile;        // CA bundle for https; empty: the system's
    long stallSeconds = 60;    // a transfer below 1 KiB/s for this long fails
    long long manifestLimitBytes = 16 << 20;  // a longer update.dat is refused
    // A stale file of at least pieceIndexMinBytes whose older copy is there is
    // first brought up to date from its piece index, when one is published;
    // off (RAVELKIN_WITH_PIECE_INDEXES=OFF), every stale file is fetched whole.
    // The default is two pieces of the smallest size an index may have: the
    // publisher decides which files get one.
    bool readPieceIndexes = true;
    long long pieceIndexMinBytes = 8 << 10;
};

// Initialised from the CMake cache at build time. The shipped program never
// changes it; in-process tests point it at their own servers before a run.
BuildSettings& buildSettings();
