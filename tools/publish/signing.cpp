/*
 * Creates and loads Ed25519 key files, picks sequence numbers and signs manifests, either from a
 * file or from memory. The signing functions check their ranges, then feed sequence, expiry and
 * manifest bytes into one multi-part signature. Publishing goes through writeManifestSignature,
 * which picks the sequence, signs, verifies the result and only then replaces the signature file.
 * That file is also the only record of the last sequence, so it must be read before it is
 * replaced.
 */
#include "publish/signing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "base/atomic_write.h"
#include "base/hex_text.h"
#include "base/unique_fd.h"
#include "formats/utc_time.h"

namespace {

constexpr std::string_view KEY_FILE_HEADER = "ravelkin-ed25519-secret-key 1\n";
// Header, two hex digits per key byte and a newline: 30 + 128 + 1 = 159 bytes.
constexpr std::size_t KEY_FILE_BYTES = KEY_FILE_HEADER.size() + 2 * crypto_sign_SECRETKEYBYTES + 1;

// Holds secret text and wipes it when it goes.
class SecretText {
  public:
    // The size is fixed here and the vector never grows, so no reallocation can leave an unwiped
    // copy of the secret behind.
    explicit SecretText(std::size_t size) : bytes_(size, '\0') {}
    ~SecretText() { sodium_memzero(bytes_.data(), bytes_.size()); }
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;
    char* data() { return bytes_.data(); }
    std::size_t size() const { return bytes_.size(); }

  private:
    std::vector<char> bytes_;
};

}  // namespace

std::string SecretKey::publicKeyHex() const {
    PublicKey key;
    crypto_sign_ed25519_sk_to_pk(key.data(), bytes_);
    return hexOf(key);
}

bool generateKeyFile(const std::string& path, std::string& publicKeyHex, std::string& error) {
    // sodium_init returns 1 when the library is already initialised, so only a negative result is
    // a failure.
    if (sodium_init() < 0) {
        error = "libsodium cannot be initialised";
        return false;
    }
    // O_EXCL: an existing key is never overwritten (it may be the only copy).
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
        error = "cannot create " + path + ": " + errnoText();
        return false;
    }
    SecretKey key;
    PublicKey publicKey;
    crypto_sign_keypair(publicKey.data(), key.data());
    SecretText text(KEY_FILE_BYTES + 1);
    std::memcpy(text.data(), KEY_FILE_HEADER.data(), KEY_FILE_HEADER.size());
    sodium_bin2hex(text.data() + KEY_FILE_HEADER.size(), 2 * crypto_sign_SECRETKEYBYTES + 1,
                   key.data(), crypto_sign_SECRETKEYBYTES);
    // sodium_bin2hex ended the digits with a NUL at index 30 + 128 = 158; the newline takes its
    // place as the file's last byte.
    text.data()[KEY_FILE_BYTES - 1] = '\n';
    if (!writeAll(fd.get(), text.data(), KEY_FILE_BYTES) || ::fsync(fd.get()) != 0 || !fd.reset()) {
        // The error text is built before the unlink, which could change errno. The file is this
        // call's own, since O_EXCL created it.
        error = "cannot write " + path + ": " + errnoText();
        ::unlink(path.c_str());
        return false;
    }
    publicKeyHex = key.publicKeyHex();
    return true;
}

// key is filled before the last checks, so after a false return its content must not be used.
bool loadSecretKey(const std::string& path, SecretKey& key, std::string& error) {
    if (sodium_init() < 0) {
        error = "libsodium cannot be initialised";
        return false;
    }
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        error = "cannot open " + path + ": " + errnoText();
        return false;
    }
    struct stat info {};
    // The checks use the open descriptor, not the path, so they hold for the very file that is
    // read below.
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        error = path + " is not a regular file";
        return false;
    }
    // Any permission bit for group or others refuses the file: 0640 & 077 leaves 040, while 0600
    // leaves 0.
    if ((info.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
        error = path + " may be read by others (mode " + mode + "); chmod 600 it";
        return false;
    }
    // The spare byte exposes a file that is too long: it gives got = 160 instead of 159, without
    // being read to its end.
    SecretText text(KEY_FILE_BYTES + 1);
    std::size_t got = 0;
    while (got < text.size()) {
        ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            error = "cannot read " + path + ": " + errnoText();
            return false;
        }
        if (n == 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    std::string_view view(text.data(), got);
    std::size_t decoded = 0;
    // The length test comes first, so the later ones can count on the last byte and all 128 digits
    // being there.
    if (got != KEY_FILE_BYTES || view.substr(0, KEY_FILE_HEADER.size()) != KEY_FILE_HEADER ||
        view.back() != '\n' ||
        sodium_hex2bin(key.data(), crypto_sign_SECRETKEYBYTES, text.data() + KEY_FILE_HEADER.size(),
                       2 * crypto_sign_SECRETKEYBYTES, nullptr, &decoded, nullptr) != 0 ||
        decoded != crypto_sign_SECRETKEYBYTES) {
        error = path + " is not a ravelkin-publish secret key file";
        return false;
    }
    // The last 32 bytes are the public key; they must be the secret seed's.
    unsigned char seed[crypto_sign_SEEDBYTES];
    unsigned char derivedPublic[crypto_sign_PUBLICKEYBYTES];
    SecretKey derived;
    crypto_sign_ed25519_sk_to_seed(seed, key.data());
    crypto_sign_seed_keypair(derivedPublic, derived.data(), seed);
    sodium_memzero(seed, sizeof seed);
    // The derived key starts with the same seed, so a difference can only lie in the public half.
    // sodium_memcmp takes the same time wherever the bytes differ.
    if (sodium_memcmp(derived.data(), key.data(), crypto_sign_SECRETKEYBYTES) != 0) {
        error = path + " is damaged: its public half does not match its secret half";
        return false;
    }
    return true;
}

// Gives the same signature as signManifestBytes for the same bytes, as the block boundaries do not
// enter the signed message. signature is left untouched unless the whole file was read.
bool signManifestFile(const std::string& manifestPath, std::uint64_t sequence, const SecretKey& key,
                      ManifestSignature& signature, std::string& error,
                      std::optional<std::int64_t> expiresAt) {
    if (sequence > SEQUENCE_MAX) {
        error = "sequence out of range";
        return false;
    }
    if (expiresAt && (*expiresAt < UTC_TIME_MIN || *expiresAt > UTC_TIME_MAX)) {
        error = "expiry out of range";
        return false;
    }
    std::FILE* file = std::fopen(manifestPath.c_str(), "rb");
    if (!file) {
        error = "cannot open " + manifestPath + ": " + errnoText();
        return false;
    }
    crypto_sign_state state;
    startManifestMessage(state, sequence, expiresAt);
    std::vector<unsigned char> block(64 * 1024);
    std::size_t got = 0;
    while ((got = std::fread(block.data(), 1, block.size(), file)) > 0) {
        crypto_sign_update(&state, block.data(), got);
    }
    // fread returns 0 both at the end and on an error; only ferror tells them apart, and it must
    // be asked before fclose.
    bool readError = std::ferror(file) != 0;
    std::fclose(file);
    if (readError) {
        error = "cannot read " + manifestPath;
        return false;
    }
    signature.sequence = sequence;
    signature.expiresAt = expiresAt;
    crypto_sign_final_create(&state, signature.signature.data(), nullptr, key.data());
    return true;
}

// With now = 1000, a previous sequence of 1500 gives 1501 and one of 900 gives 1000. Without a
// readable previous signature the time alone decides.
std::uint64_t nextSequence(const std::string& previousSignaturePath, std::time_t now) {
    // A clock at or before 1970 gives 1, which keeps 0 free to mean that no sequence is left.
    std::uint64_t next = now > 0 ? static_cast<std::uint64_t>(now) : 1;
    ManifestSignature previous;
    if (readManifestSignatureFile(previousSignaturePath.c_str(), previous)) {
        // Tested before the addition, so that previous.sequence + 1 cannot pass SEQUENCE_MAX.
        if (previous.sequence >= SEQUENCE_MAX) {
            return 0;
        }
        next = std::max(next, previous.sequence + 1);
    }
    return next;
}

bool signManifestBytes(std::string_view manifest, std::uint64_t sequence, const SecretKey& key,
                       ManifestSignature& signature, std::string& error,
                       std::optional<std::int64_t> expiresAt) {
    if (sequence > SEQUENCE_MAX) {
        error = "sequence out of range";
        return false;
    }
    // Both limits are themselves allowed; no expiry skips the test.
    if (expiresAt && (*expiresAt < UTC_TIME_MIN || *expiresAt > UTC_TIME_MAX)) {
        error = "expiry out of range";
        return false;
    }
    crypto_sign_state state;
    startManifestMessage(state, sequence, expiresAt);
    crypto_sign_update(&state, reinterpret_cast<const unsigned char*>(manifest.data()),
                       manifest.size());
    signature.sequence = sequence;
    signature.expiresAt = expiresAt;
    crypto_sign_final_create(&state, signature.signature.data(), nullptr, key.data());
    return true;
}

bool writeManifestSignature(const std::string& outDir, std::string_view manifest,
                            const SecretKey& key, std::optional<std::uint64_t> sequence,
                            std::uint64_t& used, std::string& error,
                            std::optional<std::int64_t> expiresAt) {
    const std::string path = outDir + "/" + SIGNATURE_FILE_NAME;
    used = sequence ? *sequence : nextSequence(path, std::time(nullptr));
    // Only a computed 0 means exhaustion; a 0 given by the caller is signed as it is.
    if (used == 0 && !sequence) {
        error = "the previous signature in " + path + " has the highest sequence there is";
        return false;
    }
    ManifestSignature signature;
    if (!signManifestBytes(manifest, used, key, signature, error, expiresAt)) {
        return false;
    }
    // What the updater will do, done once here: a bad key file shows now, not in the field.
    PublicKey publicKey;
    crypto_sign_ed25519_sk_to_pk(publicKey.data(), key.data());
    crypto_sign_state state;
    // The message is built afresh from the same sequence, expiry and bytes, because a signature
    // verifies only over exactly what was signed.
    startManifestMessage(state, used, expiresAt);
    crypto_sign_update(&state, reinterpret_cast<const unsigned char*>(manifest.data()),
                       manifest.size());
    if (crypto_sign_final_verify(&state, signature.signature.data(), publicKey.data()) != 0) {
        error = "the signature does not verify with the key's public half";
        return false;
    }
    std::string writeError;
    // Every earlier failure returns before this point and so leaves the previous signature file in
    // place.
    if (!writeFileAtomically(path, formatManifestSignature(signature), writeError)) {
        error = writeError;
        return false;
    }
    return true;
}

// 30 days add 2,592,000 seconds. days is widened first, since from 24,856 days the product would
// overflow a 32-bit int. The range is checked when signing, not here.
std::int64_t expiryAfterDays(std::time_t now, int days) {
    return static_cast<std::int64_t>(now) + static_cast<std::int64_t>(days) * 86400;
}
