// Signed manifests end to end on disk: keys, signing, the signature file, verification,
// the sequence state and the SHA-256 of field 4.
#include "formats/manifest_signature.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "formats/file_sha256.h"
#include "formats/utc_time.h"
#include "publish/signing.h"
#include "support/temp_folder.h"

namespace fs = std::filesystem;

namespace {

// Gives each test its own temporary folder and a fresh key pair: secret signs, publicKey verifies.
// The helpers take names relative to that folder. GoogleTest builds a new fixture object per test,
// so no key, manifest or sequence state carries over from one test to the next.
class SignatureTest : public ::testing::Test {
  protected:
    // The order matters: generateKeyFile writes the file that loadSecretKey then reads, and hands
    // back the hex that parsePublicKeyHex turns into bytes. Both halves have therefore been
    // through their stored form before a test uses them. A failed ASSERT here keeps the test body
    // from running with half a key pair.
    void SetUp() override {
        dir = folder.path();
        std::string publicHex, error;
        ASSERT_TRUE(generateKeyFile(path("key"), publicHex, error)) << error;
        ASSERT_TRUE(loadSecretKey(path("key"), secret, error)) << error;
        ASSERT_TRUE(parsePublicKeyHex(publicHex, publicKey));
    }
    std::string path(const std::string& name) const { return (dir / name).string(); }

    // Replaces the whole file. Binary mode matters because signatures cover exact bytes, including
    // LF and CR LF. The stream closes on return, so the bytes are flushed before the next call
    // opens the file.
    void write(const std::string& name, const std::string& bytes) const {
        std::ofstream out(path(name), std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    // A file that cannot be opened reads as an empty string, not as an error, so compare against
    // expected content rather than testing for emptiness.
    std::string read(const std::string& name) const {
        std::ifstream in(path(name), std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Uses EXPECT_TRUE because ASSERT_TRUE needs a function returning void. After a failed signing
    // the test is marked failed but goes on with whatever signature holds. Leaving out expiresAt
    // asks for a signature that never expires.
    ManifestSignature sign(const std::string& manifestName, std::uint64_t sequence,
                           std::optional<std::int64_t> expiresAt = std::nullopt) {
        ManifestSignature signature;
        std::string error;
        EXPECT_TRUE(
            signManifestFile(path(manifestName), sequence, secret, signature, error, expiresAt))
            << error;
        return signature;
    }

    // Returns false both for a file that cannot be opened and for a signature that does not match.
    // A test expecting false must therefore make sure the manifest exists, or it would pass for
    // the wrong reason.
    bool verifies(const std::string& manifestName, const ManifestSignature& signature,
                  const PublicKey& key) const {
        std::FILE* file = std::fopen(path(manifestName).c_str(), "rb");
        if (!file) {
            return false;
        }
        bool valid = verifyManifestStream(file, signature, key);
        std::fclose(file);
        return valid;
    }

    TempFolder folder{TempFolder::STAY_OUT};
    fs::path dir;
    SecretKey secret;
    PublicKey publicKey{};
};

// Mixes an LF and a CR LF line end, a negative number and a name with a space. Tests depend on
// details: the text starts with a letter, ends in LF, and its first \"1234\" is the size in line
// one.
const std::string MANIFEST =
    "zorbin.exe,1234,5678,-12345,0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\n"
    "data/level 1.pak,10,20,30,"
    "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210\r\n";

}  // namespace

TEST_F(SignatureTest, HonestSignatureSurvivesTheFileAndVerifies) {
    write("update.dat", MANIFEST);
    ManifestSignature signed_ = sign("update.dat", 42);
    write("update.dat.sig", formatManifestSignature(signed_));

    // Verification below uses the fields read back from disk, not the ones in memory, so anything
    // lost between formatting and parsing would make it fail.
    ManifestSignature loaded;
    ASSERT_TRUE(readManifestSignatureFile(path("update.dat.sig").c_str(), loaded));
    EXPECT_EQ(loaded.sequence, 42u);
    EXPECT_EQ(loaded.signature, signed_.signature);
    EXPECT_TRUE(verifies("update.dat", loaded, publicKey));
}

TEST_F(SignatureTest, EveryChangeToTheManifestIsRefused) {
    struct Case {
        const char* what;
        std::string manifest;
    };
    std::string flippedFirst = MANIFEST, flippedLast = MANIFEST, digit = MANIFEST;
    // Flipping bit 0x20 turns 'z' into 'Z', a change of case only. The next two edits turn the
    // final LF into a space and 1234 into 9234, so all three keep the length.
    flippedFirst[0] ^= 0x20;
    flippedLast.back() = ' ';
    digit[MANIFEST.find("1234")] = '9';
    const Case cases[] = {
        {"first byte", flippedFirst},
        {"last byte", flippedLast},
        {"a size digit", digit},
        {"a byte appended", MANIFEST + "\n"},
        {"last byte cut", MANIFEST.substr(0, MANIFEST.size() - 1)},
        {"a line dropped", MANIFEST.substr(MANIFEST.find('\n') + 1)},
        {"empty", ""},
    };
    write("update.dat", MANIFEST);
    // Signed once, before the loop, so each variant meets a signature that is right for the
    // untouched text. That such a signature is accepted at all is shown by
    // HonestSignatureSurvivesTheFileAndVerifies; without that test, a verifier that refused
    // everything would pass here.
    ManifestSignature signature = sign("update.dat", 7);
    for (const Case& c : cases) {
        write("tampered.dat", c.manifest);
        EXPECT_FALSE(verifies("tampered.dat", signature, publicKey)) << c.what;
    }
}

TEST_F(SignatureTest, ChangedSequenceOrForeignKeyIsRefused) {
    write("update.dat", MANIFEST);
    ManifestSignature signature = sign("update.dat", 100);
    // 99 and 101 are the direct neighbours. 100 + 2^32 = 4294967396 has the same low 32 bits as
    // 100, so it would be accepted if the sequence were cut to 32 bits before being signed or
    // checked.
    for (std::uint64_t other : {0ull, 99ull, 101ull, 100ull + (1ull << 32)}) {
        // Only the number changes; manifest and signature bytes stay the same. Refusal therefore
        // shows that the sequence is part of what is signed.
        ManifestSignature moved = signature;
        moved.sequence = other;
        EXPECT_FALSE(verifies("update.dat", moved, publicKey)) << other;
    }
    std::string foreignHex, error;
    // The foreign key comes from the same generator and parses normally, so the refusal is due to
    // the mismatch and not to a malformed key.
    ASSERT_TRUE(generateKeyFile(path("foreign"), foreignHex, error)) << error;
    PublicKey foreignKey;
    ASSERT_TRUE(parsePublicKeyHex(foreignHex, foreignKey));
    EXPECT_FALSE(verifies("update.dat", signature, foreignKey));

    ManifestSignature flipped = signature;
    flipped.signature[10] ^= 1;
    EXPECT_FALSE(verifies("update.dat", flipped, publicKey));
}

TEST_F(SignatureTest, ManifestLargerThanOneBlockVerifies) {
    std::string big;
    // Each line has 12 fixed characters plus the digits of i, which gives 240000 + 88890 = 328890
    // bytes. The fourth field is left empty, which signing accepts.
    for (int i = 0; i < 20000; ++i) {
        big += "file" + std::to_string(i) + ",1,2,3,\n";
    }
    write("update.dat", big);
    ManifestSignature signature = sign("update.dat", 1);
    EXPECT_TRUE(verifies("update.dat", signature, publicKey));
    // Flips one bit at byte 164445, far from both ends, so a verifier that hashed only the first
    // or last block would be caught.
    big[big.size() / 2] ^= 1;
    write("update.dat", big);
    EXPECT_FALSE(verifies("update.dat", signature, publicKey));
}

TEST(SignatureFormat, MalformedFilesAreRefused) {
    // 128 hex digits stand for the 64 bytes of an Ed25519 signature. No key made this one: parsing
    // checks form only, and whether a signature matches a manifest is left to
    // verifyManifestStream.
    const std::string hex(128, 'a');
    const std::string good = "ravelkin-manifest-signature 1\nsequence 12\ned25519ph " + hex + "\n";
    ManifestSignature parsed;
    ASSERT_TRUE(parseManifestSignature(good, parsed));
    EXPECT_EQ(parsed.sequence, 12u);
    // Parsing and formatting are exact inverses here, so this content has a single accepted
    // spelling. The cases below refuse the near variants, such as 012 or +12 for 12.
    EXPECT_EQ(formatManifestSignature(parsed), good);

    struct Case {
        const char* what;
        std::string text;
    };
    // Two numbers test the range: 2^63 is one above SEQUENCE_MAX, and 18446744073709551615 is the
    // largest 64-bit value, so it fits std::uint64_t but still has to be refused. The NUL case
    // passes the length 41 (30 bytes for line one, 10 for \"sequence 1\", one for the NUL) because
    // a string built from the bare literal would stop before the NUL.
    const Case cases[] = {
        {"empty", ""},
        {"no final LF", good.substr(0, good.size() - 1)},
        {"CR LF line ends",
         "ravelkin-manifest-signature 1\r\nsequence 12\r\ned25519ph " + hex + "\r\n"},
        {"extra line", good + "\n"},
        {"other version", "ravelkin-manifest-signature 2\nsequence 12\ned25519ph " + hex + "\n"},
        {"lines swapped", "ravelkin-manifest-signature 1\ned25519ph " + hex + "\nsequence 12\n"},
        {"leading zero", "ravelkin-manifest-signature 1\nsequence 012\ned25519ph " + hex + "\n"},
        {"sign", "ravelkin-manifest-signature 1\nsequence +12\ned25519ph " + hex + "\n"},
        {"empty sequence", "ravelkin-manifest-signature 1\nsequence \ned25519ph " + hex + "\n"},
        {"sequence 2^63",
         "ravelkin-manifest-signature 1\nsequence 9223372036854775808\ned25519ph " + hex + "\n"},
        {"20 digits",
         "ravelkin-manifest-signature 1\nsequence 18446744073709551615\ned25519ph " + hex + "\n"},
        {"two spaces", "ravelkin-manifest-signature 1\nsequence  12\ned25519ph " + hex + "\n"},
        {"upper-case hex",
         "ravelkin-manifest-signature 1\nsequence 12\ned25519ph " + std::string(128, 'A') + "\n"},
        {"short hex",
         "ravelkin-manifest-signature 1\nsequence 12\ned25519ph " + hex.substr(1) + "\n"},
        {"long hex", "ravelkin-manifest-signature 1\nsequence 12\ned25519ph " + hex + "a\n"},
        {"not hex",
         "ravelkin-manifest-signature 1\nsequence 12\ned25519ph " + hex.substr(1) + "g\n"},
        {"trailing space", "ravelkin-manifest-signature 1\nsequence 12\ned25519ph " + hex + " \n"},
        {"NUL inside", std::string("ravelkin-manifest-signature 1\nsequence 1\0", 41) +
                           "2\ned25519ph " + hex + "\n"},
        {"oversized", good + std::string(SIGNATURE_FILE_MAX_BYTES, '\n')},
    };
    for (const Case& c : cases) {
        ManifestSignature out;
        // 77 occurs in none of the texts, so a parser that stored a field before finding the error
        // would be noticed. Callers can rely on a refused parse leaving their earlier value in
        // place.
        out.sequence = 77;
        EXPECT_FALSE(parseManifestSignature(c.text, out)) << c.what;
        EXPECT_EQ(out.sequence, 77u) << c.what << ": output touched on refusal";
    }
    // The two ends of the accepted range: 2^63 - 1, one below the refused case above, and 0, which
    // needs its single digit although leading zeros are refused.
    EXPECT_TRUE(parseManifestSignature(
        "ravelkin-manifest-signature 1\nsequence 9223372036854775807\ned25519ph " + hex + "\n",
        parsed));
    EXPECT_EQ(parsed.sequence, SEQUENCE_MAX);
    EXPECT_TRUE(parseManifestSignature(
        "ravelkin-manifest-signature 1\nsequence 0\ned25519ph " + hex + "\n", parsed));
}

TEST(SignatureFormat, ExpiringSignatureHasOneTextToo) {
    const std::string hex(128, 'b');
    const std::string good =
        "ravelkin-manifest-signature 2\nsequence 12\n"
        "expires 2026-12-27T18:27:43Z\ned25519ph " +
        hex + "\n";
    ManifestSignature parsed;
    ASSERT_TRUE(parseManifestSignature(good, parsed));
    EXPECT_EQ(parsed.sequence, 12u);
    ASSERT_TRUE(parsed.expiresAt.has_value());
    // Seven days are 604800 seconds, so the expected value is 1798396063. The \"Unix seconds\"
    // case below writes that same moment as a bare number and must be refused.
    EXPECT_EQ(*parsed.expiresAt, 1797791263 + 7 * 86400);
    EXPECT_EQ(formatManifestSignature(parsed), good);

    const std::string sequence = "sequence 12\n", expires = "expires 2026-12-27T18:27:43Z\n";
    const std::string signature = "ed25519ph " + hex + "\n";
    struct Case {
        const char* what;
        std::string text;
    };
    // The number in the first line and the expires line depend on each other: 1 must come without
    // it and 2 must have it, once, between sequence and signature. 30 February has the right
    // shape, so refusing it takes a calendar check and not just a pattern.
    const Case cases[] = {
        {"version 2 without expires", "ravelkin-manifest-signature 2\n" + sequence + signature},
        {"version 1 with expires",
         "ravelkin-manifest-signature 1\n" + sequence + expires + signature},
        {"expires first", "ravelkin-manifest-signature 2\n" + expires + sequence + signature},
        {"expires last", "ravelkin-manifest-signature 2\n" + sequence + signature + expires},
        {"expires twice",
         "ravelkin-manifest-signature 2\n" + sequence + expires + expires + signature},
        {"Unix seconds",
         "ravelkin-manifest-signature 2\n" + sequence + "expires 1798396063\n" + signature},
        {"no such day", "ravelkin-manifest-signature 2\n" + sequence +
                            "expires 2026-02-30T00:00:00Z\n" + signature},
        {"local time", "ravelkin-manifest-signature 2\n" + sequence +
                           "expires 2026-12-27T18:27:43\n" + signature},
        {"CR LF",
         "ravelkin-manifest-signature 2\r\nsequence 12\r\n"
         "expires 2026-12-27T18:27:43Z\r\ned25519ph " +
             hex + "\r\n"},
        {"version 3", "ravelkin-manifest-signature 3\n" + sequence + expires + signature},
    };
    for (const Case& c : cases) {
        // Built anew for each case, so expiresAt starts out empty and a value left by a refused
        // parse would show.
        ManifestSignature out;
        out.sequence = 77;
        EXPECT_FALSE(parseManifestSignature(c.text, out)) << c.what;
        EXPECT_EQ(out.sequence, 77u) << c.what << ": output touched on refusal";
        EXPECT_FALSE(out.expiresAt.has_value()) << c.what;
    }
}

// What an updater decides from a signature file: it must verify for the manifest, and an
// expiry in it must be the signed one and still ahead.
TEST_F(SignatureTest, ExpiryIsSignedAndDecides) {
    write("update.dat", MANIFEST);
    const std::int64_t now = 1797791263;  // 2026-12-20T18:27:43Z
    const std::string never = formatManifestSignature(sign("update.dat", 30));
    const std::string future = formatManifestSignature(sign("update.dat", 30, now + 86400));
    const std::string past = formatManifestSignature(sign("update.dat", 30, now - 1));
    // Takes the text by value, so future stays intact for the other cases. If from is missing, the
    // expectation fails and replace then throws std::out_of_range, so a stale date cannot silently
    // leave a case unedited.
    auto edited = [](std::string text, const std::string& from, const std::string& to) {
        const std::size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return text.replace(at, from.size(), to);
    };
    ManifestSignature futureFields;
    ASSERT_TRUE(parseManifestSignature(future, futureFields));
    ManifestSignature neverFields;
    ASSERT_TRUE(parseManifestSignature(never, neverFields));
    ManifestSignature added = neverFields;  // an expiry put onto a signature made without one
    // Formatting writes the expires line from this field but keeps signature bytes that were made
    // without an expiry, so the text is well formed and only verification can reject it.
    added.expiresAt = now + 86400;

    // Verification and expiry are separate answers, and an updater needs both. manifestExpired
    // goes by the fields alone: with the expiry cut off, it reports not expired at both times, and
    // only the failed verification stops that file.
    struct Case {
        const char* what;
        std::string text;
        bool verifies;
        bool expiredNow;
        bool expiredInTwoDays;
    };
    const Case cases[] = {
        {"no expiry", never, true, false, false},
        {"future expiry", future, true, false, true},
        {"past expiry", past, true, true, true},
        {"expiry moved a day later", edited(future, "2026-12-21T18:27:43Z", "2026-12-22T18:27:43Z"),
         false, false, true},
        {"expiry moved a second earlier",
         edited(future, "2026-12-21T18:27:43Z", "2026-12-21T18:27:42Z"), false, false, true},
        {"expiry cut off (made version 1)",
         edited(edited(future, "expires 2026-12-21T18:27:43Z\n", ""),
                "ravelkin-manifest-signature 2", "ravelkin-manifest-signature 1"),
         false, false, false},
        {"expiry added to a signature without one", formatManifestSignature(added), false, false,
         true},
        {"sequence raised under an expiry", edited(future, "sequence 30", "sequence 31"), false,
         false, true},
    };
    for (const Case& c : cases) {
        write("update.dat.sig", c.text);
        ManifestSignature loaded;
        // Edited files must still load, because they are well formed. The refusal has to come from
        // verifies on the next line.
        ASSERT_TRUE(readManifestSignatureFile(path("update.dat.sig").c_str(), loaded)) << c.what;
        EXPECT_EQ(verifies("update.dat", loaded, publicKey), c.verifies) << c.what;
        EXPECT_EQ(manifestExpired(loaded, now), c.expiredNow) << c.what;
        // This is now + 172800, exactly the second to which \"expiry moved a day later\" points.
        // It counts as expired because the expiry second itself is already too late.
        EXPECT_EQ(manifestExpired(loaded, now + 2 * 86400), c.expiredInTwoDays) << c.what;
    }
    // The expiry's own second is already past it.
    EXPECT_TRUE(manifestExpired(futureFields, now + 86400));
    EXPECT_FALSE(manifestExpired(futureFields, now + 86399));
    // Without an expiry, even the largest time does not count as expired.
    EXPECT_FALSE(manifestExpired(neverFields, UTC_TIME_MAX));
}

TEST_F(SignatureTest, MissingOrOversizedSignatureFileIsRefused) {
    ManifestSignature out;
    EXPECT_FALSE(readManifestSignatureFile(path("absent.sig").c_str(), out));
    // 10 MiB of 'x', which is wrong in both size and content.
    write("big.sig", std::string(10 * 1024 * 1024, 'x'));
    EXPECT_FALSE(readManifestSignatureFile(path("big.sig").c_str(), out));
    // On Linux a folder can be opened with fopen in read mode and fails only when read, so an
    // opened handle is no proof of a file.
    fs::create_directory(path("folder.sig"));
    EXPECT_FALSE(readManifestSignatureFile(path("folder.sig").c_str(), out));
}

TEST(SignatureFormat, PublicKeyHexTakesExactly64HexDigits) {
    PublicKey key;
    // Upper case is accepted here, unlike in the signature line and in parseSha256Hex, which take
    // lower case only.
    EXPECT_TRUE(parsePublicKeyHex(std::string(64, 'F'), key));
    EXPECT_EQ(key[0], 0xFF);
    EXPECT_TRUE(parsePublicKeyHex(std::string(62, '0') + "1a", key));
    // Digit pairs fill the key from left to right, so the last pair, \"1a\", lands in byte 31.
    EXPECT_EQ(key[31], 0x1A);
    // The last two strings are 64 characters long, so they must be refused for the 'g' and the
    // space, not for their length.
    for (std::string bad : {std::string(), std::string(63, '0'), std::string(65, '0'),
                            std::string(63, '0') + "g", std::string(" ").append(63, '0')}) {
        EXPECT_FALSE(parsePublicKeyHex(bad, key)) << '"' << bad << '"';
    }
}

TEST_F(SignatureTest, SequenceStateDecidesRollback) {
    const std::string state = path("update.seq");
    // With no state file even sequence 0 is accepted, so a first run has nothing to be compared
    // with.
    EXPECT_EQ(checkSequence(state.c_str(), 0), SequenceVerdict::Accept) << "no state yet";
    ASSERT_TRUE(writeSequenceState(state.c_str(), 500));
    EXPECT_EQ(read("update.seq"), "500\n");
    struct Case {
        std::uint64_t incoming;
        SequenceVerdict verdict;
    };
    // Only a lower number is a rollback. 500 against a stored 500 is accepted, so a manifest that
    // was already taken passes again; 499 does not.
    for (Case c : {Case{0, SequenceVerdict::Rollback}, Case{499, SequenceVerdict::Rollback},
                   Case{500, SequenceVerdict::Accept}, Case{501, SequenceVerdict::Accept},
                   Case{SEQUENCE_MAX, SequenceVerdict::Accept}}) {
        EXPECT_EQ(checkSequence(state.c_str(), c.incoming), c.verdict) << c.incoming;
    }
    // The format is as strict as in the signature file: one decimal number without leading zeros,
    // then one LF. 99999999999999999999 is above 2^64 - 1, so the reader has to notice the
    // overflow instead of wrapping to some smaller number.
    for (const std::string& bad :
         std::vector<std::string>{"", "500", "0500\n", "-1\n", "500\n\n", "5 00\n", "abc\n",
                                  "99999999999999999999\n", std::string(100, '1') + "\n"}) {
        write("update.seq", bad);
        // Starting from 9 shows that a malformed state sets the output to 0.
        // parseManifestSignature behaves differently and leaves its output alone.
        std::uint64_t sequence = 9;
        EXPECT_EQ(readSequenceState(state.c_str(), sequence), SequenceState::Malformed) << bad;
        EXPECT_EQ(sequence, 0u);
        // SEQUENCE_MAX can never be lower than a stored number, yet it is not accepted. A damaged
        // state is thus kept apart from a missing one, which would let any sequence through.
        EXPECT_EQ(checkSequence(state.c_str(), SEQUENCE_MAX), SequenceVerdict::StateUnreadable)
            << bad;
    }
}

TEST_F(SignatureTest, SequenceStateIsReplacedWholeOrNotAtAll) {
    const std::string state = path("update.seq");
    ASSERT_TRUE(writeSequenceState(state.c_str(), 1));
    // The second write replaces a shorter number with the longest one allowed, and the read must
    // return it whole.
    ASSERT_TRUE(writeSequenceState(state.c_str(), 9223372036854775807ull));
    std::uint64_t sequence = 0;
    EXPECT_EQ(readSequenceState(state.c_str(), sequence), SequenceState::Read);
    EXPECT_EQ(sequence, SEQUENCE_MAX);
    // New content goes through a scratch file named after the state plus .rvk-download. After a
    // successful write none may remain in the folder.
    for (const auto& entry : fs::directory_iterator(dir)) {
        EXPECT_EQ(entry.path().filename().string().find(".rvk-download"), std::string::npos)
            << "scratch file left: " << entry.path();
    }

    // A folder the updater may not write to keeps the old state (root ignores
    // permissions, so a scratch name that is a folder makes the write fail there too).
    fs::create_directory(path("update.seq.rvk-download"));
    // With a folder in the scratch file's place the write must fail before it touches update.seq,
    // so the earlier number still stands and rollback checks keep working.
    EXPECT_FALSE(writeSequenceState(state.c_str(), 5));
    EXPECT_EQ(read("update.seq"), "9223372036854775807\n");
    fs::remove(path("update.seq.rvk-download"));

    // The scratch file of an earlier crash is overwritten, not appended to.
    write("update.seq.rvk-download", "garbage that is longer than a sequence\n");
    ASSERT_TRUE(writeSequenceState(state.c_str(), 6));
    EXPECT_EQ(read("update.seq"), "6\n");
    EXPECT_FALSE(fs::exists(path("update.seq.rvk-download")));
}

TEST_F(SignatureTest, KeyFilesAreSecretAndChecked) {
    struct stat info {};
    ASSERT_EQ(stat(path("key").c_str(), &info), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for group or others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const std::string keyText = read("key");
    // 65 is the 64 hex digits of the public half plus the final LF.
    EXPECT_EQ(keyText.find(secret.publicKeyHex()), keyText.size() - 65)
        << "the file ends in the public half";

    std::string publicHex, error;
    EXPECT_FALSE(generateKeyFile(path("key"), publicHex, error)) << "existing key overwritten";
    // The content is compared as well, because a call that emptied the file and then failed would
    // also return false.
    EXPECT_EQ(read("key"), keyText);

    SecretKey loaded;
    // 0640 adds no more than read access for the group, and that is enough for the key to be
    // refused. The error has to name the command that puts it right.
    ASSERT_EQ(chmod(path("key").c_str(), 0640), 0);
    EXPECT_FALSE(loadSecretKey(path("key"), loaded, error));
    EXPECT_NE(error.find("chmod 600"), std::string::npos) << error;
    ASSERT_EQ(chmod(path("key").c_str(), 0600), 0);

    std::string damaged = keyText;
    // size - 2 is the last hex digit, just before the LF, and belongs to the public half. Swapping
    // it for another digit keeps length and alphabet valid, so the loader has to notice that the
    // key no longer fits together.
    damaged[damaged.size() - 2] = damaged[damaged.size() - 2] == '0' ? '1' : '0';
    write("damaged", damaged);
    // Set to 0600 so that the damaged content, and not the file mode, is the reason for the
    // refusal. The short file below gets the same treatment.
    ASSERT_EQ(chmod(path("damaged").c_str(), 0600), 0);
    EXPECT_FALSE(loadSecretKey(path("damaged"), loaded, error));
    write("short", keyText.substr(0, 40));
    ASSERT_EQ(chmod(path("short").c_str(), 0600), 0);
    EXPECT_FALSE(loadSecretKey(path("short"), loaded, error));
}

// The results match the larger of the given time and the previous sequence plus one: 1800000000
// gives 1800000001 although the clock says 1700000000, while 5 gives the clock's value. This keeps
// numbers rising even when the clock has been set back.
TEST_F(SignatureTest, NextSequenceMovesForward) {
    EXPECT_EQ(nextSequence(path("none.sig"), 1700000000), 1700000000u) << "fresh folder: the time";
    ManifestSignature previous;
    previous.sequence = 1800000000;
    // No key signed this file, so the previous number is taken from its text without verification.
    write("prev.sig", formatManifestSignature(previous));
    EXPECT_EQ(nextSequence(path("prev.sig"), 1700000000), 1800000001u) << "clock behind";
    previous.sequence = 5;
    write("prev.sig", formatManifestSignature(previous));
    EXPECT_EQ(nextSequence(path("prev.sig"), 1700000000), 1700000000u);
    previous.sequence = SEQUENCE_MAX;
    write("prev.sig", formatManifestSignature(previous));
    // One more than SEQUENCE_MAX would be 2^63, which the signature format refuses. 0 is the
    // failure value, so a caller has to test for it before signing.
    EXPECT_EQ(nextSequence(path("prev.sig"), 1700000000), 0u) << "no sequence left";
}

TEST_F(SignatureTest, Sha256OfFilesAndField4) {
    write("abc", "abc");
    write("empty", "");
    Sha256 digest;
    ASSERT_TRUE(sha256OfFile(path("abc").c_str(), digest));
    // The well-known SHA-256 test value for \"abc\"; the one below is that of empty input, so an
    // empty file has a digest and is not an error.
    EXPECT_EQ(sha256Hex(digest),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    ASSERT_TRUE(sha256OfFile(path("empty").c_str(), digest));
    EXPECT_EQ(sha256Hex(digest),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_FALSE(sha256OfFile(path("absent").c_str(), digest));
    fs::create_directory(path("folder"));
    EXPECT_FALSE(sha256OfFile(path("folder").c_str(), digest)) << "a folder has no digest";

    // Several read blocks and a partial last one give the one-shot digest.
    std::string big(3 * 256 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) {
        big[i] = static_cast<char>(i * 31 + (i >> 9));
    }
    write("big", big);
    Sha256 oneShot;
    // libsodium hashes the whole buffer in one call, as the reference for the digest that
    // sha256OfFile builds up while reading.
    crypto_hash_sha256(oneShot.data(), reinterpret_cast<const unsigned char*>(big.data()),
                       big.size());
    ASSERT_TRUE(sha256OfFile(path("big").c_str(), digest));
    EXPECT_EQ(digest, oneShot);

    Sha256 parsed;
    ASSERT_TRUE(parseSha256Hex(sha256Hex(oneShot), parsed));
    EXPECT_EQ(parsed, oneShot);
    const std::string hex = sha256Hex(oneShot);
    std::string upper = hex;
    upper[0] = 'A';
    // Four of these are 64 characters long: the ones with 'A', CR, a space or 'g'. They can only
    // be refused for that character, so a CR left over from a CR LF manifest line is not taken as
    // a digit.
    for (std::string bad : {std::string(), hex.substr(1), hex + "0", upper, hex.substr(1) + "\r",
                            std::string(" ").append(hex, 1), hex.substr(1) + "g"}) {
        EXPECT_FALSE(parseSha256Hex(bad, parsed)) << '"' << bad << '"';
    }
}

TEST_F(SignatureTest, PublisherSignatureFileVerifiesAndMovesForward) {
    write("update.dat", MANIFEST);
    std::uint64_t first = 0, second = 0, explicitUsed = 0;
    std::string error;
    // Signs the bytes passed in and writes update.dat.sig into the folder. std::nullopt leaves the
    // choice of sequence to the function, which reports it through first.
    ASSERT_TRUE(writeManifestSignature(dir.string(), MANIFEST, secret, std::nullopt, first, error))
        << error;
    ManifestSignature loaded;
    ASSERT_TRUE(readManifestSignatureFile(path("update.dat.sig").c_str(), loaded));
    EXPECT_EQ(loaded.sequence, first);
    EXPECT_GE(first, 1700000000u) << "a fresh folder starts at the time";
    EXPECT_TRUE(verifies("update.dat", loaded, publicKey)) << "bytes and file sign alike";

    // The signature file from the first call is still there, so the new number has to exceed the
    // one in it even if the clock has not moved.
    ASSERT_TRUE(writeManifestSignature(dir.string(), MANIFEST, secret, std::nullopt, second, error))
        << error;
    EXPECT_GT(second, first) << "two publishes in one second still move forward";

    // An explicit sequence is used as given, even though 5 is far below the number already in the
    // folder. The rule of moving forward applies only when the function chooses.
    ASSERT_TRUE(writeManifestSignature(dir.string(), MANIFEST, secret, std::uint64_t{5},
                                       explicitUsed, error))
        << error;
    EXPECT_EQ(explicitUsed, 5u);
    ASSERT_TRUE(readManifestSignatureFile(path("update.dat.sig").c_str(), loaded));
    EXPECT_EQ(loaded.sequence, 5u);
    EXPECT_FALSE(loaded.expiresAt.has_value());
    EXPECT_TRUE(verifies("update.dat", loaded, publicKey));
    EXPECT_FALSE(fs::exists(path("update.dat.sig.rvk-download")));

    std::uint64_t expiring = 0;
    // 1797791263 + 7 * 86400 = 1798396063, which the file must show as 2026-12-27T18:27:43Z.
    const std::int64_t expiresAt = expiryAfterDays(1797791263, 7);
    ASSERT_TRUE(writeManifestSignature(dir.string(), MANIFEST, secret, std::nullopt, expiring,
                                       error, expiresAt))
        << error;
    // The previous file holds 5, so the chosen number is rising again.
    EXPECT_GT(expiring, 5u);
    // The line feeds on both sides make sure this is a complete line of the file.
    EXPECT_NE(read("update.dat.sig").find("\nexpires 2026-12-27T18:27:43Z\n"), std::string::npos)
        << read("update.dat.sig");
    ASSERT_TRUE(readManifestSignatureFile(path("update.dat.sig").c_str(), loaded));
    EXPECT_EQ(loaded.expiresAt, expiresAt);
    EXPECT_TRUE(verifies("update.dat", loaded, publicKey));
    EXPECT_FALSE(writeManifestSignature(dir.string(), MANIFEST, secret, std::nullopt, expiring,
                                        error, UTC_TIME_MAX + 1))
        << "an expiry the file cannot hold";
}
