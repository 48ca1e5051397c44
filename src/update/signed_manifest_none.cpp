// The signed-manifest gate of a build without libsodium: such a build has no public key
// (configure refuses UPDATE_PUBLIC_KEY there), so the run never asks for a signature.
#include "update/signed_manifest.h"

bool signaturesRequired() {
    return false;
}

void fetchManifestSignature() {}

// Reached only when signatures are required, which this build never is: refuse.
bool acceptManifest(std::FILE*) {
    return false;
}

bool entryHasSha256(const ManifestEntry&) {
    return false;
}

bool inflatedSha256Matches(const ManifestEntry&, const char*) {
    return false;
}
