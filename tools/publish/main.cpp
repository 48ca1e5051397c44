// ravelkin-publish: turns a release folder into the tree an update server serves.
#include <unistd.h>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "formats/manifest_signature.h"
#include "formats/utc_time.h"
#include "publish/publisher.h"
#include "publish/resign.h"
#include "publish/signed_publish.h"
#include "publish/signing.h"

namespace {

constexpr const char* USAGE =
    "Usage: ravelkin-publish RELEASE_DIR OUT_DIR [--level N] [--jobs N]\n"
    "                        [--sign KEYFILE [--sequence N] [--valid-for DAYS]]\n"
    "                        [--piece-size BYTES] [--index-from BYTES] [--quiet]\n"
    "       ravelkin-publish --resign KEYFILE OUT_DIR --valid-for DAYS [--quiet]\n"
    "       ravelkin-publish keygen KEYFILE\n"
    "\n"
    "Writes OUT_DIR/update.dat and, for every file of RELEASE_DIR, a zlib stream\n"
    "under the same relative name: the tree the updater fetches from its base URL.\n"
    "Publishing again into the same OUT_DIR compresses only files whose size or\n"
    "CRC-32 changed and removes the streams of files that left the release;\n"
    "update.dat is replaced last, in one step. OUT_DIR/.ravelkin-publish holds\n"
    "the publisher's state (it need not be served).\n"
    "\n"
    "  --level N   deflate level 0-9 (default 9)\n"
    "  --jobs N    compress on N threads (default: one per core)\n"
    "  --sign KEYFILE  sign the release for updaters built with UPDATE_PUBLIC_KEY:\n"
    "              every line gets its file's SHA-256 as a fifth field, and\n"
    "              OUT_DIR/update.dat.sig (the signature and its sequence) is\n"
    "              written just before update.dat\n"
    "  --sequence N  the signature's sequence (default: one above the last one\n"
    "              in OUT_DIR, and at least the Unix time); updaters refuse a\n"
    "              sequence below the highest they accepted\n"
    "  --valid-for DAYS  the signature expires DAYS days (0 to 3650; 0: at once)\n"
    "              after it is made; an updater built with UPDATE_PUBLIC_KEY then\n"
    "              installs nothing from it, logs \"Manifest expired on DATE\" and\n"
    "              starts the game. Without it the signature never expires\n"
    "  --piece-size BYTES  cut indexed files in pieces of BYTES (4096 to 16777216,\n"
    "              default 65536; doubled for a file of more than 65536 pieces), each\n"
    "              inflating alone given the 32 KiB before it; other files are cut\n"
    "              in pieces of at least 1 MiB, for the threads only\n"
    "  --index-from BYTES  files of at least BYTES (default 131072) get a piece\n"
    "              index beside their stream, NAME.rvk-pieces, from which updaters\n"
    "              fetch only the pieces that changed (updaters before this release\n"
    "              read only indexes of 65536-byte pieces or more, of files of 8 MiB\n"
    "              or more)\n"
    "  --quiet     print errors only\n"
    "  --help      show this text\n"
    "\n"
    "--resign KEYFILE OUT_DIR --valid-for DAYS signs OUT_DIR/update.dat again as it\n"
    "stands, with the next sequence and a new expiry, and replaces\n"
    "OUT_DIR/update.dat.sig in one step; update.dat is read, never written, and no\n"
    "stream is touched. Only a release whose signature verifies with KEYFILE is\n"
    "signed again. Run it daily (e.g. --valid-for 7) and upload update.dat.sig, so\n"
    "that players' updaters notice within DAYS a mirror that stopped following\n"
    "the studio's server.\n"
    "\n"
    "keygen KEYFILE makes a signing key pair: the secret key goes to KEYFILE\n"
    "(created with mode 0600, never over an existing file, never printed) and\n"
    "the public key is printed as the UPDATE_PUBLIC_KEY setting takes it.\n"
    "\n"
    "Exit status: 0 published (or re-signed), 1 publish failed (the old update.dat\n"
    "stays) or re-sign failed (the old update.dat.sig stays), 2 bad arguments.\n";

// The whole text must be one decimal number: from_chars skips no blanks and takes no '+', and the
// end check refuses "9x". Empty or overflowing text sets ec. The range is tested last, so "12"
// against 0 to 9 returns false with 12 already in value; callers may use value only after true.
bool parseInt(std::string_view text, int low, int high, int& value) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size() && value >= low && value <= high;
}

// As parseInt but without a range, which is left to the caller. A minus sign is refused because
// the type is unsigned, and a number past 64 bits fails through ec.
bool parseBytes(std::string_view text, std::uint64_t& value) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

// Returns the exit status for bad arguments, so main can report and leave in one return statement.
// The text goes to stderr, whereas a requested --help goes to stdout with status 0.
int usageError(const std::string& message) {
    std::fprintf(stderr, "ravelkin-publish: %s\n%s", message.c_str(), USAGE);
    return 2;
}

int makeKeyPair(const std::string& keyFile) {
    std::string publicKeyHex, error;
    if (!generateKeyFile(keyFile, publicKeyHex, error)) {
        std::fprintf(stderr, "ravelkin-publish: %s\n", error.c_str());
        return 1;
    }
    // The public key stands alone on stdout, so a script can capture it; the advice around it goes
    // to stderr.
    std::printf("%s\n", publicKeyHex.c_str());
    std::fprintf(stderr,
                 "ravelkin-publish: secret key written to %s (keep it safe and private);\n"
                 "build the updater with -DUPDATE_PUBLIC_KEY=%s\n",
                 keyFile.c_str(), publicKeyHex.c_str());
    return 0;
}

int resign(const std::string& keyFile, const std::string& outDir, int validForDays, bool quiet) {
    SecretKey key;
    std::string error;
    ManifestSignature written;
    // The order matters: when the key does not load, || skips resignRelease and the release is
    // left as it was. Both calls report through the same error string, so one message covers
    // either failure. The expiry counts from the time of this call.
    if (!loadSecretKey(keyFile, key, error) ||
        !resignRelease(outDir, key, expiryAfterDays(std::time(nullptr), validForDays), written,
                       error)) {
        std::fprintf(stderr, "ravelkin-publish: %s\n", error.c_str());
        return 1;
    }
    if (!quiet) {
        std::printf("Re-signed %s/update.dat: %s/%s, sequence %llu, expires %s\n", outDir.c_str(),
                    outDir.c_str(), SIGNATURE_FILE_NAME,
                    static_cast<unsigned long long>(written.sequence),
                    formatUtcTime(written.expiresAt.value_or(0)).c_str());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // keygen is a command only as the first argument; anywhere else the word is an ordinary folder
    // name. A release folder of that name can still be given first as "./keygen".
    if (argc >= 2 && std::string_view(argv[1]) == "keygen") {
        // Without the --help test, "keygen --help" would make a secret key in a file called
        // "--help".
        if (argc == 3 && std::string_view(argv[2]) != "--help") {
            return makeKeyPair(argv[2]);
        }
        if (argc == 3) {
            std::fputs(USAGE, stdout);
            return 0;
        }
        return usageError("keygen takes one KEYFILE");
    }
    // Settings not given on the command line keep the defaults of PublishOptions.
    PublishOptions options;
    bool quiet = false;
    std::string keyFile;
    std::optional<std::uint64_t> sequence;
    // Optional because 0 is a valid number of days (expires at once) and must differ from an
    // option that was not given.
    std::optional<int> validForDays;
    std::string resignKeyFile;
    bool publishOnlyOption = false;  // an option that means nothing to --resign
    std::vector<std::string> positional;
    // The loop checks each value by itself; which options go together is checked after it, so
    // their order on the command line does not matter. A repeated option keeps its last value, and
    // --help ends the run as soon as it is reached.
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(USAGE, stdout);
            return 0;
        }
        if (arg == "--quiet" || arg == "-q") {
            quiet = true;
        } else if (arg == "--level" || arg == "--jobs") {
            if (i + 1 >= argc) {
                return usageError(std::string(arg) + " needs a number");
            }
            int value = 0;
            bool level = arg == "--level";
            // Recorded separately because options.level and options.jobs cannot tell a default
            // from the same value typed by the user, and --resign must refuse both options.
            publishOnlyOption = true;
            // One branch serves both options: level selects 0 to 9, otherwise the range is 1 to
            // 1024. The ++i consumes the number, so the loop does not take it for a folder.
            if (!parseInt(argv[++i], level ? 0 : 1, level ? 9 : 1024, value)) {
                return usageError(level ? "--level takes 0 to 9" : "--jobs takes 1 to 1024");
            }
            if (level) {
                options.level = value;
            } else {
                options.jobs = static_cast<unsigned>(value);
            }
        } else if (arg == "--piece-size" || arg == "--index-from") {
            std::uint64_t value = 0;
            // The bounds test comes first, so argv[i + 1] is parsed only when it exists. i moves
            // on after the value has been accepted.
            if (i + 1 >= argc || !parseBytes(argv[i + 1], value)) {
                return usageError(std::string(arg) + " takes a number of bytes");
            }
            ++i;
            publishOnlyOption = true;
            // Any 64-bit number will do as the index threshold, 0 included, while a piece size
            // must also lie within PIECE_BYTES_MIN and PIECE_BYTES_MAX.
            if (arg == "--index-from") {
                options.indexMinBytes = value;
            } else if (value < PIECE_BYTES_MIN || value > PIECE_BYTES_MAX) {
                return usageError("--piece-size takes 65536 to 16777216");
            } else {
                options.pieceBytes = value;
            }
        } else if (arg == "--sign") {
            // An empty name is refused because an empty keyFile later means "not signing": --sign
            // "" would otherwise publish unsigned and remove the existing signature.
            if (i + 1 >= argc || argv[i + 1][0] == '\0') {
                return usageError("--sign needs a KEYFILE");
            }
            keyFile = argv[++i];
        } else if (arg == "--resign") {
            // An empty name would leave resignKeyFile empty, and the run would go on as an
            // ordinary publish.
            if (i + 1 >= argc || argv[i + 1][0] == '\0') {
                return usageError("--resign needs a KEYFILE");
            }
            resignKeyFile = argv[++i];
        } else if (arg == "--valid-for") {
            int value = 0;
            if (i + 1 >= argc || !parseInt(argv[i + 1], 0, VALID_FOR_DAYS_MAX, value)) {
                return usageError("--valid-for takes 0 to 3650 days");
            }
            ++i;
            validForDays = value;
        } else if (arg == "--sequence") {
            std::uint64_t value = 0;
            if (i + 1 >= argc || !parseSequence(argv[i + 1], value)) {
                return usageError("--sequence takes a whole number below 2^63");
            }
            ++i;
            sequence = value;
        } else if (arg.size() > 1 && arg[0] == '-' && arg != "--") {
            // A lone "-" is too short to count as an option and goes on to the positional
            // arguments.
            return usageError("unknown option " + std::string(arg));
        } else if (arg != "--") {
            positional.emplace_back(arg);
        }
    }
    // Re-signing is a mode of its own: it returns from this block, so none of the publishing code
    // below runs.
    if (!resignKeyFile.empty()) {
        if (!keyFile.empty() || sequence || publishOnlyOption) {
            return usageError("--resign takes OUT_DIR, --valid-for and --quiet only");
        }
        if (positional.size() != 1) {
            return usageError("--resign takes one OUT_DIR");
        }
        // Tests whether the option was given, not its value, so --valid-for 0 passes.
        if (!validForDays) {
            return usageError("--resign needs --valid-for DAYS");
        }
        return resign(resignKeyFile, positional[0], *validForDays, quiet);
    }
    if (positional.size() != 2) {
        return usageError("expected RELEASE_DIR and OUT_DIR");
    }
    options.releaseDir = positional[0];
    options.outDir = positional[1];
    // Progress is shown only when stderr is a terminal, which keeps it out of redirected logs.
    options.showProgress = !quiet && ::isatty(STDERR_FILENO);
    // Without a key these two options would have no effect, so they are refused rather than
    // silently ignored.
    if (sequence && keyFile.empty()) {
        return usageError("--sequence needs --sign");
    }
    if (validForDays && keyFile.empty()) {
        return usageError("--valid-for needs --sign (or --resign)");
    }
    // Declared outside the block because the closing summary still needs the sequence and the
    // expiry after publishing.
    SecretKey key;
    std::uint64_t usedSequence = 0;
    std::optional<std::int64_t> expiresAt;
    if (!keyFile.empty()) {
        std::string error;
        // The key is loaded before publishRelease, so an unreadable key file ends the run with the
        // served tree untouched.
        if (!loadSecretKey(keyFile, key, error)) {
            std::fprintf(stderr, "ravelkin-publish: %s\n", error.c_str());
            return 1;
        }
        // Without --valid-for, expiresAt stays empty, which stands for a signature that does not
        // expire.
        if (validForDays) {
            expiresAt = expiryAfterDays(std::time(nullptr), *validForDays);
        }
        // Must come before publishRelease, which takes its settings from options.
        makePublishSigned(options, key, sequence, usedSequence, expiresAt);
    }

    PublishSummary summary;
    std::vector<std::string> errors;
    // A failed publish can carry several errors; each gets its own line before the closing one.
    // Returning here also keeps the old signature beside the old update.dat it belongs to.
    if (!publishRelease(options, summary, errors)) {
        for (const std::string& error : errors) {
            std::fprintf(stderr, "ravelkin-publish: %s\n", error.c_str());
        }
        std::fprintf(stderr, "ravelkin-publish: publish failed; %s/update.dat was not replaced\n",
                     options.outDir.c_str());
        return 1;
    }
    // A signature of an earlier signed publish would not match the new update.dat.
    const std::string signaturePath = options.outDir + "/" + SIGNATURE_FILE_NAME;
    bool removedSignature = false;
    // Runs only after a successful unsigned publish; a signed one has a signature of its own that
    // must stay.
    if (keyFile.empty()) {
        removedSignature = ::unlink(signaturePath.c_str()) == 0;
        // ENOENT is the ordinary case of a folder that holds no signature. Any other error ends
        // the run with status 1, since a stale signature would be left beside the new manifest.
        if (!removedSignature && errno != ENOENT) {
            std::fprintf(stderr, "ravelkin-publish: cannot remove the old %s: %s\n",
                         signaturePath.c_str(), std::strerror(errno));
            return 1;
        }
    }
    if (!quiet) {
        for (const std::string& name : summary.compressed) {
            std::printf("compressed %s\n", name.c_str());
        }
        for (const std::string& name : summary.removed) {
            std::printf("removed %s\n", name.c_str());
        }
        // The casts give %llu exactly the type it expects, whatever type the totals have on this
        // platform.
        std::printf(
            "Published %zu files into %s: %zu compressed, %zu unchanged, %zu removed; %llu bytes "
            "as %llu\n",
            summary.manifest.size(), options.outDir.c_str(), summary.compressed.size(),
            summary.kept.size(), summary.removed.size(),
            static_cast<unsigned long long>(summary.totalSize),
            static_cast<unsigned long long>(summary.totalCompressed));
        // A signed run names its signature and an unsigned run that removed one says so; an
        // unsigned run that found none adds no line.
        if (!keyFile.empty()) {
            // Without an expiry the last two arguments are empty strings, so the line ends after
            // the sequence. The string from formatUtcTime lives until printf returns, which keeps
            // its c_str() valid.
            std::printf("Signed update.dat: %s, sequence %llu%s%s\n", signaturePath.c_str(),
                        static_cast<unsigned long long>(usedSequence),
                        expiresAt ? ", expires " : "",
                        expiresAt ? formatUtcTime(*expiresAt).c_str() : "");
        } else if (removedSignature) {
            std::printf("Removed %s of an earlier signed publish: this one is not signed\n",
                        signaturePath.c_str());
        }
    }
    return 0;
}
