// Fuzzes the signature file parser, the sequence, expiry time and field-4 parsers:
// whatever they accept must be exactly the text the writer produces for it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_require.h"
#include "formats/file_sha256.h"
#include "formats/manifest_signature.h"
#include "formats/utc_time.h"

// The same input goes to four parsers, one after another, and a rejected input is no failure:
// every check sits inside a branch that the parser accepted.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    ManifestSignature signature;
    if (parseManifestSignature(text, signature)) {
        require(formatManifestSignature(signature) == text, "one text per signature");
        require(signature.sequence <= SEQUENCE_MAX, "sequence in range");
        require(!signature.expiresAt ||
                    (*signature.expiresAt >= UTC_TIME_MIN && *signature.expiresAt <= UTC_TIME_MAX),
                "expiry in range");
        // With an expiry time, the moment one below it must still count as unexpired. Without one,
        // the check uses UTC_TIME_MAX - 1, so a signature that names no expiry must not expire
        // there either.
        require(!manifestExpired(signature, signature.expiresAt.value_or(UTC_TIME_MAX) - 1),
                "not expired before its time");
    }
    std::int64_t unixSeconds = 0;
    if (parseUtcTime(text, unixSeconds)) {
        require(formatUtcTime(unixSeconds) == text, "one text per time");
    }
    std::uint64_t sequence = 0;
    if (parseSequence(text, sequence)) {
        // to_string writes no sign and no leading zeros, so accepting "007" would break this: it
        // comes back as "7".
        require(std::to_string(sequence) == text, "one text per sequence");
    }
    Sha256 digest;
    if (parseSha256Hex(text, digest)) {
        require(sha256Hex(digest) == text, "one text per digest");
    }
    PublicKey key;
    if (parsePublicKeyHex(text, key)) {
        // Only the length is checked here, as the key is not written back to text.
        require(text.size() == 64, "a key is 64 digits");
    }
    return 0;
}
