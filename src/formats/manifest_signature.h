// The detached signature of update.dat ("update.dat.sig"), its verification, and the
// sequence state that keeps an install from being rolled back to an older manifest.
#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

// The signature file beside the manifest on the server, fetched into the game folder.
inline constexpr const char* SIGNATURE_FILE_NAME = "update.dat.sig";
// A signature file is a few short lines; anything longer is refused unread.
inline constexpr std::size_t SIGNATURE_FILE_MAX_BYTES = 512;
// Sequences are plain decimal numbers below 2^63 (at most 19 digits).
inline constexpr std::uint64_t SEQUENCE_MAX = 0x7FFFFFFFFFFFFFFFull;

using PublicKey = std::array<unsigned char, crypto_sign_PUBLICKEYBYTES>;
using SignatureBytes = std::array<unsigned char, crypto_sign_BYTES>;

// The content of update.dat.sig, without an expiry:
//   "ravelkin-manifest-signature 1\n"
//   "sequence <decimal, no sign, no leading zero>\n"
//   "ed25519ph <128 lowercase hex digits>\n"
// The signature is Ed25519ph (libsodium's multi-part crypto_sign) over
// MANIFEST_SIGNATURE_DOMAIN, the sequence as 8 bytes big-endian, and the
// manifest's bytes exactly as served.
//
// With an expiry (version 2; updaters that know only version 1 refuse it):
//   "ravelkin-manifest-signature 2\n"
//   "sequence <decimal>\n"
//   "expires <UTC time as formatUtcTime writes it, e.g. 2026-12-27T18:27:43Z>\n"
//   "ed25519ph <128 lowercase hex digits>\n"
// signed over EXPIRING_SIGNATURE_DOMAIN, the sequence and the expiry (Unix
// seconds) as 8 bytes big-endian each, and the manifest's bytes. The two domains
// differ, so an expiry cannot be cut off to make a version 1 signature.
struct ManifestSignature {
    std::uint64_t sequence = 0;
    // The manifest may not be used from this time on (Unix seconds, UTC); none: never expires.
    std::optional<std::int64_t> expiresAt;
    SignatureBytes signature{};
};

// Separates these signatures from anything else the same key might sign.
inline constexpr std::string_view MANIFEST_SIGNATURE_DOMAIN = "ravelkin update.dat signature v1\n";
inline constexpr std::string_view EXPIRING_SIGNATURE_DOMAIN = "ravelkin update.dat signature v2\n";

// Strict parse of the file's text: the exact lines above of either version, LF
// ends, no extra byte. False, with signature untouched, for anything else.
bool parseManifestSignature(std::string_view text, ManifestSignature& signature);

// The text parseManifestSignature accepts for this signature.
std::string formatManifestSignature(const ManifestSignature& signature);

// Reads and parses a signature file; false when it is missing, longer than
// SIGNATURE_FILE_MAX_BYTES or malformed.
bool readManifestSignatureFile(const char* path, ManifestSignature& signature);

// A public key as the UPDATE_PUBLIC_KEY setting takes it: 64 hex digits
// (either case). False for anything else.
bool parsePublicKeyHex(std::string_view hex, PublicKey& key);

// Starts the signed message for a sequence and expiry (the domain of the
// version they make); the caller then feeds the manifest's bytes with
// crypto_sign_update. Shared by signer and verifier so the two cannot drift apart.
void startManifestMessage(crypto_sign_state& state, std::uint64_t sequence,
                          std::optional<std::int64_t> expiresAt);

// True when the signature carries an expiry and now (Unix seconds) has reached it.
// A signature without expiry never expires.
bool manifestExpired(const ManifestSignature& signature, std::int64_t now);

// True when the signature is valid for the bytes read from the stream's
// current position to its end (in fixed blocks) and the key. False also on a
// read error. The caller rewinds the stream to read the manifest it verified.
bool verifyManifestStream(std::FILE* manifest, const ManifestSignature& signature,
                          const PublicKey& key);

// The highest sequence this install has accepted, kept in one small file.
enum class SequenceState {
    Read,       // the file held a sequence
    Missing,    // no file yet: nothing accepted, sequence 0
    Malformed,  // present but not a sequence (or unreadable): trust nothing
};

// Reads the state file; sequence is set to 0 unless it reports Read.
SequenceState readSequenceState(const char* path, std::uint64_t& sequence);

// Replaces the state file atomically with "<sequence>\n". False (old state
// kept) when it cannot be written.
bool writeSequenceState(const char* path, std::uint64_t sequence);

// Whether a validly signed manifest of this sequence may be taken, given the state file.
enum class SequenceVerdict {
    Accept,          // not lower than the highest accepted
    Rollback,        // lower: an older release replayed
    StateUnreadable  // the state file is there but unreadable or malformed
};
SequenceVerdict checkSequence(const char* statePath, std::uint64_t sequence);

// Strict decimal of 1 to 19 digits, no leading zero (except "0"), at most
// SEQUENCE_MAX. False for anything else.
bool parseSequence(std::string_view text, std::uint64_t& sequence);
