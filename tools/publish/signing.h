// The publisher's side of signed manifests: key pairs, the signing of update.dat, the next
// sequence.
#pragma once

#include <sodium.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "formats/manifest_signature.h"

// A secret key in memory; wiped when it goes.
class SecretKey {
  public:
    SecretKey() = default;
    ~SecretKey() { sodium_memzero(bytes_, sizeof bytes_); }
    SecretKey(const SecretKey&) = delete;
    SecretKey& operator=(const SecretKey&) = delete;

    unsigned char* data() { return bytes_; }
    const unsigned char* data() const { return bytes_; }
    // The public half, in the hex form the UPDATE_PUBLIC_KEY setting takes.
    std::string publicKeyHex() const;

  private:
    unsigned char bytes_[crypto_sign_SECRETKEYBYTES] = {};
};

// Makes a fresh key pair and writes the secret key to path, created with mode
// 0600 and never over an existing file. publicKeyHex receives the public key.
// On failure error says why and no file is left.
bool generateKeyFile(const std::string& path, std::string& publicKeyHex, std::string& error);

// Reads a key file written by generateKeyFile. Refuses a file that group or
// others may read (like ssh does), a malformed file, and one whose public half
// does not belong to its secret half.
bool loadSecretKey(const std::string& path, SecretKey& key, std::string& error);

// Signs the manifest file's exact bytes with the sequence and, when given, the
// expiry (Unix seconds; see ManifestSignature), read in blocks.
bool signManifestFile(const std::string& manifestPath, std::uint64_t sequence, const SecretKey& key,
                      ManifestSignature& signature, std::string& error,
                      std::optional<std::int64_t> expiresAt = std::nullopt);

// The same for manifest bytes in memory (the publisher's final update.dat).
bool signManifestBytes(std::string_view manifest, std::uint64_t sequence, const SecretKey& key,
                       ManifestSignature& signature, std::string& error,
                       std::optional<std::int64_t> expiresAt = std::nullopt);

// Signs the manifest that is about to become OUT_DIR/update.dat and writes
// OUT_DIR/update.dat.sig atomically. The sequence is sequence when given,
// else nextSequence of the signature already there; used receives it. The
// signature expires at expiresAt when given, else never. It is checked with
// the key's public half before it is written.
bool writeManifestSignature(const std::string& outDir, std::string_view manifest,
                            const SecretKey& key, std::optional<std::uint64_t> sequence,
                            std::uint64_t& used, std::string& error,
                            std::optional<std::int64_t> expiresAt = std::nullopt);

// The longest --valid-for, in days (ten years).
inline constexpr int VALID_FOR_DAYS_MAX = 3650;

// The expiry of a signature made at now that is valid for days (0: expires at once).
std::int64_t expiryAfterDays(std::time_t now, int days);

// The sequence of the next release: one above the previous signature's (when
// previousSignaturePath holds one) and never below the Unix time now, so a
// fresh output folder still moves forward. 0 when neither rule can give one
// (the previous sequence is at the maximum).
std::uint64_t nextSequence(const std::string& previousSignaturePath, std::time_t now);
