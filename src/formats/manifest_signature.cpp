/*
 * Parses, writes and verifies the manifest's detached signature, and keeps the highest accepted
 * sequence in a small state file. The text is taken apart line by line and must match one of two
 * versions exactly; the presence of expiresAt decides the version when writing and when building
 * the signed message. verifyManifestStream judges only the signature: expiry and rollback are
 * separate questions, answered by manifestExpired and checkSequence. checkSequence only reads the
 * state, so an accepted sequence has to be stored with writeSequenceState.
 */
#include "formats/manifest_signature.h"

#include <cerrno>
#include <memory>
#include <vector>

#include "base/atomic_write.h"
#include "base/hex_text.h"
#include "base/unique_file.h"
#include "formats/utc_time.h"

namespace {

constexpr std::string_view HEADER_LINE = "ravelkin-manifest-signature 1\n";
constexpr std::string_view EXPIRING_HEADER_LINE = "ravelkin-manifest-signature 2\n";
constexpr std::string_view SEQUENCE_PREFIX = "sequence ";
constexpr std::string_view EXPIRES_PREFIX = "expires ";
constexpr std::string_view SIGNATURE_PREFIX = "ed25519ph ";
constexpr std::size_t VERIFY_BLOCK_BYTES = 64 * 1024;
// "<19 digits>\n" and a little room; a longer state file is not ours.
constexpr std::size_t STATE_FILE_MAX_BYTES = 64;

// Takes one LF-ended line off the front of text; false when no LF is left.
bool takeLine(std::string_view& text, std::string_view& line) {
    std::size_t end = text.find('\n');
    if (end == std::string_view::npos) {
        return false;
    }
    line = text.substr(0, end);
    text.remove_prefix(end + 1);
    return true;
}

// Reads at most limit bytes; false when the file is missing, unreadable or longer.
bool readSmallFile(const char* path, std::size_t limit, std::string& text, bool& missing) {
    missing = false;
    UniqueFile file(std::fopen(path, "rb"));
    if (!file) {
        // Only an absent file is "nothing yet"; one we may not read is not.
        missing = errno == ENOENT;
        return false;
    }
    // One byte more than the limit is asked for, so a longer file shows itself without being read
    // whole: with limit 512, got is 513 and the file is refused.
    text.assign(limit + 1, '\0');
    std::size_t got = std::fread(text.data(), 1, text.size(), file.get());
    if (std::ferror(file.get()) || got > limit) {
        return false;
    }
    text.resize(got);
    return true;
}

bool ensureSodium() {
    // sodium_init returns 0 the first time, 1 when already initialised and -1 on failure, so
    // repeated calls are fine.
    return sodium_init() >= 0;
}

// The text after prefix when line starts with it; false otherwise.
bool afterPrefix(std::string_view line, std::string_view prefix, std::string_view& rest) {
    if (line.substr(0, prefix.size()) != prefix) {
        return false;
    }
    rest = line.substr(prefix.size());
    return true;
}

// Feeds value as 8 bytes, highest first, whatever the machine's byte order: 258 becomes six zero
// bytes, then 1 and 2. Signer and verifier must hash identical bytes.
void updateBigEndian(crypto_sign_state& state, std::uint64_t value) {
    unsigned char bigEndian[8];
    for (int i = 0; i < 8; ++i) {
        bigEndian[i] = static_cast<unsigned char>(value >> (56 - 8 * i));
    }
    crypto_sign_update(&state, bigEndian, sizeof bigEndian);
}

}  // namespace

bool parseSequence(std::string_view text, std::uint64_t& sequence) {
    if (text.empty() || text.size() > 19 || (text.size() > 1 && text[0] == '0')) {
        return false;
    }
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');  // 19 digits fit in 64 bits
    }
    // 19 digits reach 9999999999999999999, which fits in the unsigned type but lies above
    // SEQUENCE_MAX (9223372036854775807).
    if (value > SEQUENCE_MAX) {
        return false;
    }
    sequence = value;
    return true;
}

bool parseManifestSignature(std::string_view text, ManifestSignature& signature) {
    if (text.size() > SIGNATURE_FILE_MAX_BYTES) {
        return false;
    }
    std::string_view header, sequenceLine, expiresLine, signatureLine;
    if (!takeLine(text, header) || !takeLine(text, sequenceLine)) {
        return false;
    }
    // takeLine strips the LF, while the header constants carry it, so it is put back for the
    // comparison.
    const std::string headerLine = std::string(header) + "\n";
    const bool expiring = headerLine == EXPIRING_HEADER_LINE;
    if (!expiring && headerLine != HEADER_LINE) {
        return false;
    }
    if ((expiring && !takeLine(text, expiresLine)) || !takeLine(text, signatureLine) ||
        !text.empty()) {
        return false;
    }
    std::string_view sequenceText, expiresText, signatureHex;
    if (!afterPrefix(sequenceLine, SEQUENCE_PREFIX, sequenceText) ||
        (expiring && !afterPrefix(expiresLine, EXPIRES_PREFIX, expiresText)) ||
        !afterPrefix(signatureLine, SIGNATURE_PREFIX, signatureHex)) {
        return false;
    }
    // Filled on the side and copied out only when every field has parsed, which keeps the caller's
    // signature untouched on failure.
    ManifestSignature parsed;
    if (!parseSequence(sequenceText, parsed.sequence) ||
        !parseHex(signatureHex, parsed.signature, HexCase::LOWER)) {
        return false;
    }
    if (expiring) {
        std::int64_t expiresAt = 0;
        if (!parseUtcTime(expiresText, expiresAt)) {
            return false;
        }
        parsed.expiresAt = expiresAt;
    }
    signature = parsed;
    return true;
}

std::string formatManifestSignature(const ManifestSignature& signature) {
    std::string text(signature.expiresAt ? EXPIRING_HEADER_LINE : HEADER_LINE);
    text += SEQUENCE_PREFIX;
    text += std::to_string(signature.sequence) + "\n";
    if (signature.expiresAt) {
        text += EXPIRES_PREFIX;
        text += formatUtcTime(*signature.expiresAt) + "\n";
    }
    text += SIGNATURE_PREFIX;
    text += hexOf(signature.signature) + "\n";
    return text;
}

bool readManifestSignatureFile(const char* path, ManifestSignature& signature) {
    std::string text;
    bool missing = false;
    return readSmallFile(path, SIGNATURE_FILE_MAX_BYTES, text, missing) &&
           parseManifestSignature(text, signature);
}

bool parsePublicKeyHex(std::string_view hex, PublicKey& key) {
    return parseHex(hex, key, HexCase::ANY);
}

void startManifestMessage(crypto_sign_state& state, std::uint64_t sequence,
                          std::optional<std::int64_t> expiresAt) {
    const std::string_view domain =
        expiresAt ? EXPIRING_SIGNATURE_DOMAIN : MANIFEST_SIGNATURE_DOMAIN;
    // The order domain, sequence, expiry, manifest bytes is part of the signature format; changing
    // it would invalidate existing signatures.
    crypto_sign_init(&state);
    crypto_sign_update(&state, reinterpret_cast<const unsigned char*>(domain.data()),
                       domain.size());
    updateBigEndian(state, sequence);
    if (expiresAt) {
        updateBigEndian(state, static_cast<std::uint64_t>(*expiresAt));
    }
}

bool manifestExpired(const ManifestSignature& signature, std::int64_t now) {
    // The expiry second itself already counts as expired: with expiresAt 100, now 99 passes and
    // 100 does not.
    return signature.expiresAt && now >= *signature.expiresAt;
}

bool verifyManifestStream(std::FILE* manifest, const ManifestSignature& signature,
                          const PublicKey& key) {
    if (!ensureSodium()) {
        return false;
    }
    crypto_sign_state state;
    startManifestMessage(state, signature.sequence, signature.expiresAt);
    std::vector<unsigned char> block(VERIFY_BLOCK_BYTES);
    for (;;) {
        std::size_t got = std::fread(block.data(), 1, block.size(), manifest);
        if (got > 0) {
            crypto_sign_update(&state, block.data(), got);
        }
        if (got < block.size()) {
            break;
        }
    }
    // A read error also ends the loop with a short block, so it is ruled out before the signature
    // is judged on the bytes hashed so far.
    if (std::ferror(manifest)) {
        return false;
    }
    return crypto_sign_final_verify(&state, signature.signature.data(), key.data()) == 0;
}

SequenceState readSequenceState(const char* path, std::uint64_t& sequence) {
    sequence = 0;
    std::string text;
    bool missing = false;
    if (!readSmallFile(path, STATE_FILE_MAX_BYTES, text, missing)) {
        return missing ? SequenceState::Missing : SequenceState::Malformed;
    }
    std::uint64_t value = 0;
    // The closing LF is required, as writeSequenceState puts it there: "12\n" reads as 12, while
    // "12" or an empty file is Malformed.
    if (text.empty() || text.back() != '\n' ||
        !parseSequence(std::string_view(text).substr(0, text.size() - 1), value)) {
        return SequenceState::Malformed;
    }
    sequence = value;
    return SequenceState::Read;
}

bool writeSequenceState(const char* path, std::uint64_t sequence) {
    std::string error;
    return writeFileAtomically(path, std::to_string(sequence) + "\n", error);
}

// A missing state leaves accepted at 0, so any sequence passes on a first run. An equal sequence
// passes as well, so the current manifest can be used again: with 7 stored, 7 is accepted and 6 is
// a rollback.
SequenceVerdict checkSequence(const char* statePath, std::uint64_t sequence) {
    std::uint64_t accepted = 0;
    switch (readSequenceState(statePath, accepted)) {
        case SequenceState::Malformed:
            return SequenceVerdict::StateUnreadable;
        case SequenceState::Missing:
        case SequenceState::Read:
            break;
    }
    return sequence < accepted ? SequenceVerdict::Rollback : SequenceVerdict::Accept;
}
