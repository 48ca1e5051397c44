// Re-signing a published release as it stands: a new sequence and expiry for the same
// update.dat, for a studio's daily job that keeps its release from expiring.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "publish/signing.h"

// Signs OUT_DIR/update.dat again, unchanged, with the next sequence (see nextSequence)
// and the expiry expiresAt (none: never expires), and replaces OUT_DIR/update.dat.sig
// atomically; no stream is read or written. Only a release whose signature verifies
// with this key is signed again, so the job can never vouch for bytes the studio did not
// sign. Holds the publisher's lock of OUT_DIR meanwhile. written receives the new
// signature. On failure error says why and the folder is as it was.
bool resignRelease(const std::string& outDir, const SecretKey& key,
                   std::optional<std::int64_t> expiresAt, ManifestSignature& written,
                   std::string& error);
