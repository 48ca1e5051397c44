/*
 * Parses and checks a manifest's detached signature and keeps the sequence number that stops an
 * older manifest from being taken. The signature file yields a sequence and an Ed25519ph
 * signature; verification hashes a domain string, that sequence and the manifest's bytes, so
 * neither number nor manifest can change without the signature failing. The sequence is compared
 * with the one in a small state file. Comparing does not store anything: recording a new sequence
 * is a separate call.
 */
#include "update/manifest_signature.h"

#include <cerrno>
#include <memory>
#include <vector>

#include "update/atomic_write.h"
#include "update/hex_text.h"
#include "update/unique_file.h"

namespace {

constexpr std::string_view HEADER_LINE = "ravelkin-manifest-signature 1\n";
constexpr std::string_view SEQUENCE_PREFIX = "sequence ";
constexpr std::string_view SIGNATURE_PREFIX = "ed25519ph ";
constexpr std::size_t VERIFY_BLOCK_BYTES = 64 * 1024;
// "<19 digits>\n" and a little room; a longer state file is not ours.
constexpr std::size_t STATE_FILE_MAX_BYTES = 64;

// Takes one LF-ended line off the front of text; false when no LF is left.
bool takeLine(std::string_view& text, std::string_view& line) {
    // An unterminated rest fails and leaves both views as they were. The views point into the
    // caller's text, so nothing is copied.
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
    // One byte more than the limit is asked for, so a file that is too long shows itself as got >
    // limit.
    text.assign(limit + 1, '\0');
    std::size_t got = std::fread(text.data(), 1, text.size(), file.get());
    if (std::ferror(file.get()) || got > limit) {
        return false;
    }
    text.resize(got);
    return true;
}

// sodium_init returns 1 when the library is already initialised, so repeated calls succeed too.
bool ensureSodium() {
    return sodium_init() >= 0;
}

}  // namespace

bool parseSequence(std::string_view text, std::uint64_t& sequence) {
    // A leading zero is refused so that each number has one spelling: "0" passes, "07" does not.
    // On failure sequence keeps its old value.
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
    std::string_view header, sequenceLine, signatureLine;
    // Exactly three LF-ended lines: a missing last LF or anything after it is refused.
    if (!takeLine(text, header) || !takeLine(text, sequenceLine) ||
        !takeLine(text, signatureLine) || !text.empty()) {
        return false;
    }
    // takeLine removed the LF that HEADER_LINE includes, so it is put back for the comparison.
    if (std::string(header) + "\n" != HEADER_LINE ||
        sequenceLine.substr(0, SEQUENCE_PREFIX.size()) != SEQUENCE_PREFIX ||
        signatureLine.substr(0, SIGNATURE_PREFIX.size()) != SIGNATURE_PREFIX) {
        return false;
    }
    // Filled aside, so that the caller's signature stays untouched unless every field parses.
    ManifestSignature parsed;
    if (!parseSequence(sequenceLine.substr(SEQUENCE_PREFIX.size()), parsed.sequence) ||
        !parseHex(signatureLine.substr(SIGNATURE_PREFIX.size()), parsed.signature,
                  HexCase::LOWER)) {
        return false;
    }
    signature = parsed;
    return true;
}

std::string formatManifestSignature(const ManifestSignature& signature) {
    return std::string(HEADER_LINE) + std::string(SEQUENCE_PREFIX) +
           std::to_string(signature.sequence) + "\n" + std::string(SIGNATURE_PREFIX) +
           hexOf(signature.signature) + "\n";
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

void startManifestMessage(crypto_sign_state& state, std::uint64_t sequence) {
    crypto_sign_init(&state);
    crypto_sign_update(&state,
                       reinterpret_cast<const unsigned char*>(MANIFEST_SIGNATURE_DOMAIN.data()),
                       MANIFEST_SIGNATURE_DOMAIN.size());
    unsigned char bigEndian[8];
    for (int i = 0; i < 8; ++i) {
        // Highest byte first, whatever the machine's own order: 258 becomes six zero bytes, then 1
        // and 2. Signer and verifier must feed the same bytes.
        bigEndian[i] = static_cast<unsigned char>(sequence >> (56 - 8 * i));
    }
    crypto_sign_update(&state, bigEndian, sizeof bigEndian);
}

// Reads from the stream's current position to its end without rewinding or closing it, so the
// caller must hand it over at the manifest's first byte.
bool verifyManifestStream(std::FILE* manifest, const ManifestSignature& signature,
                          const PublicKey& key) {
    if (!ensureSodium()) {
        return false;
    }
    crypto_sign_state state;
    startManifestMessage(state, signature.sequence);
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
        // Only an absent file counts as Missing; one that cannot be read or is too long is
        // Malformed, so damage is not mistaken for a first run.
        return missing ? SequenceState::Missing : SequenceState::Malformed;
    }
    std::uint64_t value = 0;
    // The final LF shows that the number is whole: "123\n" cut to "12" would otherwise pass as a
    // lower sequence.
    if (text.empty() || text.back() != '\n' ||
        !parseSequence(std::string_view(text).substr(0, text.size() - 1), value)) {
        return SequenceState::Malformed;
    }
    sequence = value;
    return SequenceState::Read;
}

bool writeSequenceState(const char* path, std::uint64_t sequence) {
    return writeFileAtomically(path, std::to_string(sequence) + "\n");
}

SequenceVerdict checkSequence(const char* statePath, std::uint64_t sequence) {
    std::uint64_t accepted = 0;
    switch (readSequenceState(statePath, accepted)) {
        case SequenceState::Malformed:
            return SequenceVerdict::StateUnreadable;
        case SequenceState::Missing:
        case SequenceState::Read:
            break;
    }
    // With no state file accepted is still 0, so every sequence passes. An equal one passes too,
    // which lets the same manifest be used again: after 7, 6 is a Rollback while 7 and 8 are
    // accepted.
    return sequence < accepted ? SequenceVerdict::Rollback : SequenceVerdict::Accept;
}
