#include "update/signed_manifest.h"

#include <sodium.h>

#include <ctime>
#include <string>

#include "base/build_settings.h"
#include "base/file_ops.h"
#include "download/download_worker.h"
#include "download/transfer_state.h"
#include "download/transfers.h"
#include "formats/entry_name.h"
#include "formats/file_sha256.h"
#include "formats/manifest_signature.h"
#include "formats/utc_time.h"
#include "log/daily_log.h"
#include "update/entry_log.h"

namespace {

constexpr std::size_t SHA256_FIELD = 4;

}  // namespace

bool signaturesRequired() {
    return !buildSettings().publicKeyHex.empty();
}

void fetchManifestSignature() {
    removePlantedAndLog(std::string(SIGNATURE_FILE_NAME));
    removeFile(SIGNATURE_FILE_NAME);
    currentFile = SIGNATURE_FILE_NAME;
    TransferRequest request;
    request.url = transferUrl(SIGNATURE_FILE_NAME);
    request.downloadPath = SIGNATURE_FILE_NAME;
    request.bodyLimitBytes = SIGNATURE_FILE_MAX_BYTES;
    request.name = SIGNATURE_FILE_NAME;
    const TransferOutcome outcome = fetchNow(std::move(request));
    logServerStall();
    if (outcome.fileRefused) {
        showFileInUseMessage(outcome.writeFailure);
    }
    // A missing signature says enough by itself; an answer the worker refused does not.
    if (outcome.answerRefused) {
        logMessage("Unable to fetch " + std::string(SIGNATURE_FILE_NAME) + ": " + outcome.failure);
    }
}

bool acceptManifest(std::FILE* manifest) {
    PublicKey key;
    ManifestSignature signature;
    // A key that does not parse is a broken build: it can verify nothing.
    if (!parsePublicKeyHex(buildSettings().publicKeyHex, key) ||
        !readManifestSignatureFile(SIGNATURE_FILE_NAME, signature) ||
        !verifyManifestStream(manifest, signature, key)) {
        logMessage("Invalid manifest signature");
        return false;
    }
    const std::string statePath(SEQUENCE_STATE_FILE);
    // A link there would lend the rollback check whatever number its target
    // holds; without it the state starts afresh, as after a first run.
    removePlantedAndLog(statePath);
    switch (checkSequence(statePath.c_str(), signature.sequence)) {
        case SequenceVerdict::Accept:
            break;
        case SequenceVerdict::StateUnreadable:
            // Without the state no rollback can be ruled out.
            logMessage("Unable to read " + statePath);
            logMessage("Manifest rollback refused");
            return false;
        case SequenceVerdict::Rollback:
            logMessage("Manifest rollback refused");
            return false;
    }
    // Past its expiry the server is no longer being given fresh signatures (a frozen
    // mirror, or a studio's re-sign job that stopped): nothing of it is used, and the
    // floor stays where it was. A player's clock that runs ahead withholds updates only.
    if (manifestExpired(signature, static_cast<std::int64_t>(std::time(nullptr)))) {
        logMessage("Manifest expired on " + formatUtcTime(*signature.expiresAt));
        return false;
    }
    // Stored before any file changes: a run cut off later has still raised the
    // floor, so the older release cannot come back in between.
    if (!writeSequenceState(statePath.c_str(), signature.sequence)) {
        logMessage("Unable to write " + statePath);
        return false;
    }
    std::rewind(manifest);
    return true;
}

bool entryHasSha256(const ManifestEntry& entry) {
    Sha256 digest;
    if (entry.size() <= SHA256_FIELD || !parseSha256Hex(entry[SHA256_FIELD], digest)) {
        logForEntry("Missing SHA-256", entry[0]);
        return false;
    }
    return true;
}

bool inflatedSha256Matches(const ManifestEntry& entry, const char* path) {
    Sha256 expected;
    Sha256 actual;
    if (entry.size() <= SHA256_FIELD || !parseSha256Hex(entry[SHA256_FIELD], expected)) {
        logForEntry("Missing SHA-256", entry[0]);
        return false;
    }
    if (!sha256OfFile(path, actual)) {
        logForEntry("Unable to read temp", entry[0]);
        return false;
    }
    if (sodium_memcmp(expected.data(), actual.data(), expected.size()) != 0) {
        logForEntry("Invalid SHA-256", entry[0]);
        return false;
    }
    return true;
}
