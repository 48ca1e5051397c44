// The update run's side of signed manifests: in a build with a public key, update.dat is used
// only with a valid detached signature and sequence, and every file only with its SHA-256.
#pragma once

#include <cstdio>

#include "formats/manifest.h"

// True in a build with UPDATE_PUBLIC_KEY set (buildSettings().publicKeyHex non-empty).
bool signaturesRequired();

// Deletes "update.dat.sig" and fetches it afresh through the worker.
void fetchManifestSignature();

// Whether the open manifest may be used: the signature file parses, is valid
// for the manifest's bytes, the sequence, the expiry and the built-in key, the
// sequence is not below the one this install accepted last, and the expiry (if
// any) is still ahead of the clock. Then stores the sequence (atomically) and
// returns true with the stream rewound. Otherwise logs "Invalid manifest
// signature", "Manifest rollback refused" or "Manifest expired on
// <YYYY-MM-DDTHH:MM:SSZ>" and returns false, the stored sequence unchanged. A
// state that cannot be read or written also refuses (and is logged).
bool acceptManifest(std::FILE* manifest);

// Field 4 holds a well-formed SHA-256 (64 lowercase hex digits); otherwise
// logs "Missing SHA-256" for the entry and returns false.
bool entryHasSha256(const ManifestEntry& entry);

// The file at path has the SHA-256 of field 4; otherwise logs "Invalid
// SHA-256" for the entry (or "Unable to read temp") and returns false.
bool inflatedSha256Matches(const ManifestEntry& entry, const char* path);
