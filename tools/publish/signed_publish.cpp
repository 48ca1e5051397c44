/*
 * Installs two hooks on the publish options, one adding a file's hash to its manifest line and one
 * signing the finished manifest text; nothing is hashed or signed until the publish calls them.
 */
#include "publish/signed_publish.h"

#include <string>

#include "formats/file_sha256.h"

void makePublishSigned(PublishOptions& options, const SecretKey& key,
                       std::optional<std::uint64_t> sequence, std::uint64_t& usedSequence,
                       std::optional<std::int64_t> expiresAt) {
    options.extraFields = [](const std::string& path, std::string& extraFields,
                             std::string& error) {
        Sha256 digest;
        if (!sha256OfFile(path.c_str(), digest)) {
            error = "cannot read " + path + " for its SHA-256";
            return false;
        }
        // The comma parts the hash from the field before it.
        std::string fields(1, ',');
        fields += sha256Hex(digest);
        extraFields = std::move(fields);
        return true;
    };
    // A copy, as the hook runs after this function has returned.
    const std::string outDir = options.outDir;
    options.beforeManifest = [outDir, &key, sequence, &usedSequence, expiresAt](
                                 const std::string& manifest, std::string& error) {
        return writeManifestSignature(outDir, manifest, key, sequence, usedSequence, error,
                                      expiresAt);
    };
}
