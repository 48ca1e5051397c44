/*
 * Replaces the signature of an already published update.dat, for instance to give it another
 * expiry, without touching the manifest or the streams. It goes ahead only when the present
 * signature verifies with the given key over the present bytes. The publisher's lock is taken
 * before the signature and manifest are read and held until the return, so what is checked is what
 * gets signed.
 */
#include "publish/resign.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/unique_fd.h"
#include "publish/publisher.h"
#include "publish/release_scan.h"

namespace fs = std::filesystem;

namespace {

// The whole of a regular file; false with error when it cannot be read.
bool readWholeFile(const std::string& path, std::string& bytes, std::string& error) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat info {};
    if (!fd.valid() || ::fstat(fd.get(), &info) != 0) {
        error = "cannot open " + path + ": " + errnoText();
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        error = path + " is not a regular file";
        return false;
    }
    // One byte more than the reported size, so that growth shows. For 100 bytes the buffer is 101:
    // a read of 100 passes, 101 means the file grew, and fewer than 100 means it shrank. An empty
    // file reads 0 into 1 byte and passes.
    bytes.assign(static_cast<std::size_t>(info.st_size) + 1, '\0');
    long long got = readFull(fd.get(), bytes.data(), bytes.size());
    if (got < 0) {
        error = "cannot read " + path + ": " + errnoText();
        return false;
    }
    if (static_cast<std::size_t>(got) != bytes.size() - 1) {
        error = path + " changed while it was read";
        return false;
    }
    bytes.resize(static_cast<std::size_t>(got));
    return true;
}

// The public key is derived from the secret one, so the caller needs no separate copy and a
// signature by another key fails. The sequence and expiry stored with the signature go into the
// message ahead of the manifest, in the order used for signing; the final call returns 0 for a
// match.
bool signatureVerifies(std::string_view manifest, const ManifestSignature& signature,
                       const SecretKey& key) {
    PublicKey publicKey;
    crypto_sign_ed25519_sk_to_pk(publicKey.data(), key.data());
    crypto_sign_state state;
    startManifestMessage(state, signature.sequence, signature.expiresAt);
    crypto_sign_update(&state, reinterpret_cast<const unsigned char*>(manifest.data()),
                       manifest.size());
    return crypto_sign_final_verify(&state, signature.signature.data(), publicKey.data()) == 0;
}

}  // namespace

bool resignRelease(const std::string& outDir, const SecretKey& key,
                   std::optional<std::int64_t> expiresAt, ManifestSignature& written,
                   std::string& error) {
    const std::string stateDir = outDir + "/" + std::string(PUBLISH_STATE_DIR);
    const std::string manifestPath = outDir + "/update.dat";
    const std::string signaturePath = outDir + "/" + SIGNATURE_FILE_NAME;
    std::error_code ec;
    // The state folder must exist before the lock is tried, because lockOutDir creates the lock
    // file but not its folder.
    if (!fs::is_directory(stateDir, ec) || !fs::exists(manifestPath, ec)) {
        error = outDir + " holds no release published by ravelkin-publish";
        return false;
    }
    // A publish that replaces update.dat meanwhile would leave this signature on its bytes.
    UniqueFd lock;
    if (!lockOutDir(stateDir, lock, error)) {
        return false;
    }
    // symlink_status does not follow links, so a dangling link counts as present and is left to
    // the read below to judge.
    if (!fs::exists(fs::symlink_status(signaturePath, ec))) {
        error = outDir + " was never signed (no " + SIGNATURE_FILE_NAME +
                "); publish it with --sign KEYFILE first";
        return false;
    }
    ManifestSignature previous;
    if (!readManifestSignatureFile(signaturePath.c_str(), previous)) {
        error = signaturePath + " is not a signature ravelkin-publish wrote";
        return false;
    }
    std::string manifest;
    if (!readWholeFile(manifestPath, manifest, error)) {
        return false;
    }
    // Without this check, an update.dat edited after its publish would get a valid signature here.
    if (!signatureVerifies(manifest, previous, key)) {
        error = signaturePath +
                " does not verify with this key: update.dat changed since it was signed, or "
                "another key signed it; publish it with --sign KEYFILE to sign it anew";
        return false;
    }
    std::uint64_t used = 0;
    if (!writeManifestSignature(outDir, manifest, key, std::nullopt, used, error, expiresAt)) {
        return false;
    }
    // Fills written from the file itself and compares its sequence with the one the write
    // reported. A failure here comes after the write, so false does not mean that the old
    // signature is still in place.
    if (!readManifestSignatureFile(signaturePath.c_str(), written) || written.sequence != used) {
        error = "cannot read back " + signaturePath;
        return false;
    }
    return true;
}
