// The update run in a build with a public key: only a manifest with a valid signature and a
// sequence not below the stored one is used, and only files with the signed SHA-256 go in place.
#include <gtest/gtest.h>
#include <sodium.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/build_settings.h"
#include "formats/file_sha256.h"
#include "formats/manifest_signature.h"
#include "formats/utc_time.h"
#include "log/daily_log.h"
#include "publish/signing.h"
#include "support/fixed_log.h"
#include "support/packed_file.h"
#include "support/temp_folder.h"
#include "support/test_http_server.h"
#include "update/crc_forge.h"
#include "update/update_run.h"
#include "window/dialog.h"
#include "window/dialog_recording.h"

namespace {

std::string sha256HexOf(const std::string& bytes) {
    Sha256 digest;
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                       bytes.size());
    return sha256Hex(digest);
}

// A file as a signed release carries it: its four fields and its SHA-256.
std::string signedLine(const PackedFile& file) {
    return file.line + "," + sha256HexOf(file.plain);
}

class SignedUpdateTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string publicHex, error;
        ASSERT_TRUE(generateKeyFile(studio.file("key"), publicHex, error)) << error;
        ASSERT_TRUE(loadSecretKey(studio.file("key"), secret, error)) << error;
        saved = buildSettings();
        buildSettings().baseUrl = server.baseUrl();
        buildSettings().publicKeyHex = publicHex;
        dialogWindow = &dialog;
        setMessageBoxHost(&dialog);
        setLogClock(fixedLogClock);
    }
    void TearDown() override {
        setLogClock(nullptr);
        setMessageBoxHost(nullptr);
        dialogWindow = nullptr;
        buildSettings() = saved;
    }

    // The manifest and its signature as the publisher would sign them.
    struct Release {
        std::string manifest;
        std::string signature;
    };
    Release sign(const std::vector<std::string>& lines, std::uint64_t sequence,
                 const SecretKey& key, std::optional<std::int64_t> expiresAt = std::nullopt) {
        Release release;
        for (const std::string& line : lines) {
            release.manifest += line + "\n";
        }
        studio.write("update.dat", release.manifest);
        ManifestSignature signature;
        std::string error;
        EXPECT_TRUE(
            signManifestFile(studio.file("update.dat"), sequence, key, signature, error, expiresAt))
            << error;
        release.signature = formatManifestSignature(signature);
        return release;
    }
    Release sign(const std::vector<std::string>& lines, std::uint64_t sequence) {
        return sign(lines, sequence, secret);
    }
    void serve(const Release& release) {
        server.setFile("update.dat", release.manifest);
        server.setFile("update.dat.sig", release.signature);
    }
    void serve(const PackedFile& file) { server.setFile(file.name, file.compressed); }

    void run() {
        dialog.clear();
        server.clearRequests();
        runUpdate(nullptr);
        EXPECT_TRUE(dialog.ended());
        EXPECT_TRUE(dialog.messageBoxes().empty());
    }

    TempFolder studio{
        TempFolder::STAY_OUT};  // the publisher's side: the key and the manifest it signs
    TempFolder game;            // the working directory: the game folder
    TestHttpServer server;
    RecordingDialog dialog;
    BuildSettings saved;
    SecretKey secret;
};

}  // namespace

TEST_F(SignedUpdateTest, HonestSignedReleaseUpdates) {
    PackedFile a = packFile("a.pak", noiseBytes(30000, 1));
    PackedFile b = packFile("data/b.pak", noiseBytes(500, 2));
    PackedFile same = packFile("same.txt", "kept as it is");
    writeFile(a.name, "old a");
    writeFile(same.name, same.plain);
    for (const PackedFile* file : {&a, &b, &same}) {
        serve(*file);
    }
    serve(sign({signedLine(a), signedLine(b), signedLine(same)}, 7));

    run();
    EXPECT_EQ(readFile(a.name), a.plain);
    EXPECT_EQ(readFile(b.name), b.plain);
    EXPECT_EQ(readFile(same.name), same.plain);
    EXPECT_EQ(readFile("update.seq"), "7\n");
    EXPECT_EQ(fixedLogEntries(), std::vector<std::string>{});
    EXPECT_EQ(server.requests(),
              (std::vector<std::string>{"/updates/update.dat", "/updates/update.dat.sig",
                                        "/updates/a.pak.rvk-pieces", "/updates/a.pak",
                                        "/updates/data/b.pak"}));
    EXPECT_EQ(listFiles(),
              (std::vector<std::string>{"a.pak", "data/b.pak", "same.txt", "update.dat",
                                        "update.dat.sig", "update.rvk-state", "update.seq"}));
}

TEST_F(SignedUpdateTest, RefusedManifestsUpdateNothing) {
    PackedFile a = packFile("a.pak", noiseBytes(20000, 3));
    serve(a);
    const Release honest = sign({signedLine(a)}, 10);
    SecretKey foreign;
    std::string foreignHex, error;
    ASSERT_TRUE(generateKeyFile(studio.file("foreign"), foreignHex, error)) << error;
    ASSERT_TRUE(loadSecretKey(studio.file("foreign"), foreign, error)) << error;
    const Release foreignSigned = sign({signedLine(a)}, 10, foreign);
    const Release older = sign({signedLine(a)}, 9);

    ManifestSignature moved;
    ASSERT_TRUE(parseManifestSignature(honest.signature, moved));
    moved.sequence = 11;  // the same signature claimed for a higher sequence

    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::vector<std::string> log;
    };
    const std::vector<std::string> invalid = {"Invalid manifest signature"};
    const std::vector<std::string> rollback = {"Manifest rollback refused"};
    const Case cases[] = {
        {"a manifest byte changed",
         [&] {
             serve(honest);
             std::string tampered = honest.manifest;
             tampered[tampered.find(',') + 1] ^= 1;
             server.setFile("update.dat", tampered);
         },
         invalid},
        {"a line added",
         [&] {
             serve(honest);
             server.setFile("update.dat",
                            honest.manifest + "evil.exe,1,1,1," + sha256HexOf("x") + "\n");
         },
         invalid},
        {"no signature on the server",
         [&] {
             serve(honest);
             server.removeFile("update.dat.sig");
         },
         invalid},
        {"signature file not found (404)",
         [&] {
             serve(honest);
             server.setFault("update.dat.sig", ServeFault::withStatus(404));
         },
         invalid},
        {"a signature answered with its first bytes (206 not asked for)",
         [&] {
             serve(honest);
             server.setFault("update.dat.sig", ServeFault::partial(40));
         },
         {"Unable to fetch update.dat.sig: HTTP 206 to a request for the whole file",
          "Invalid manifest signature"}},
        {"a malformed signature file",
         [&] {
             serve(honest);
             server.setFile("update.dat.sig", "ravelkin-manifest-signature 1\nsequence 10\n");
         },
         invalid},
        {"signed with another key", [&] { serve(foreignSigned); }, invalid},
        {"the sequence changed",
         [&] {
             serve(honest);
             server.setFile("update.dat.sig", formatManifestSignature(moved));
         },
         invalid},
        {"an older release replayed",
         [&] {
             serve(older);
             writeFile("update.seq", "10\n");
         },
         rollback},
        {"an unreadable sequence state",
         [&] {
             serve(honest);
             writeFile("update.seq", "ten\n");
         },
         {"Unable to read update.seq", "Manifest rollback refused"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server.clearFaults();
        std::filesystem::remove(FIXED_LOG_NAME);
        std::filesystem::remove("update.seq");
        writeFile(a.name, "old a");
        c.arrange();
        const auto stateBefore = readFile("update.seq");

        run();
        EXPECT_EQ(fixedLogEntries(), c.log);
        EXPECT_EQ(readFile(a.name), "old a");
        EXPECT_EQ(readFile("update.seq"), stateBefore);
        EXPECT_EQ(server.requests(),
                  (std::vector<std::string>{"/updates/update.dat", "/updates/update.dat.sig"}));
    }
}

TEST_F(SignedUpdateTest, ReplayedOlderReleaseCannotRollTheGameBack) {
    PackedFile v1 = packFile("zorbin.pak", "release one: has the exploit");
    PackedFile v2 = packFile("zorbin.pak", "release two: the exploit is fixed");
    const Release first = sign({signedLine(v1)}, 100);
    const Release second = sign({signedLine(v2)}, 101);

    serve(v1);
    serve(first);
    run();
    ASSERT_EQ(readFile("zorbin.pak"), v1.plain);

    serve(v2);
    serve(second);
    run();
    ASSERT_EQ(readFile("zorbin.pak"), v2.plain);
    EXPECT_EQ(readFile("update.seq"), "101\n");

    // Someone on the path serves the first release again, validly signed as it was.
    serve(v1);
    serve(first);
    run();
    EXPECT_EQ(readFile("zorbin.pak"), v2.plain);
    EXPECT_EQ(readFile("update.seq"), "101\n");
    EXPECT_EQ(fixedLogEntries(), std::vector<std::string>{"Manifest rollback refused"});

    // The same release again is no rollback: a second run just finds it in place.
    serve(second);
    run();
    EXPECT_EQ(fixedLogEntries(), std::vector<std::string>{"Manifest rollback refused"});
    EXPECT_EQ(readFile("zorbin.pak"), v2.plain);
}

// A mirror that froze keeps serving its last signed manifest: once that signature's expiry
// has passed nothing of it is installed, and the floor of sequences stays where it was.
TEST_F(SignedUpdateTest, ExpiredManifestInstallsNothing) {
    PackedFile a = packFile("a.pak", noiseBytes(20000, 7));
    serve(a);
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    const std::int64_t past = now - 3600;
    const std::int64_t ahead = now + 86400;
    auto edited = [](std::string text, const std::string& from, const std::string& to) {
        const std::size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return text.replace(at, from.size(), to);
    };
    const Release expired = sign({signedLine(a)}, 20, secret, past);
    Release pushedOn = expired;  // the mirror moves the expiry a year on
    pushedOn.signature = edited(expired.signature, formatUtcTime(past).substr(0, 4),
                                std::to_string(std::stoi(formatUtcTime(past).substr(0, 4)) + 1));
    Release cutOff = expired;  // the mirror drops the expiry altogether
    cutOff.signature =
        edited(edited(expired.signature, "expires " + formatUtcTime(past) + "\n", ""),
               "signature 2", "signature 1");

    struct Case {
        const char* what;
        Release release;
        bool installs;
        std::vector<std::string> log;
    };
    const Case cases[] = {
        {"no expiry", sign({signedLine(a)}, 20), true, {}},
        {"expiry ahead", sign({signedLine(a)}, 20, secret, ahead), true, {}},
        {"expired", expired, false, {"Manifest expired on " + formatUtcTime(past)}},
        {"expiry moved on", pushedOn, false, {"Invalid manifest signature"}},
        {"expiry cut off", cutOff, false, {"Invalid manifest signature"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(FIXED_LOG_NAME);
        writeFile(a.name, "old a");
        writeFile("update.seq", "10\n");
        serve(c.release);

        run();
        EXPECT_EQ(fixedLogEntries(), c.log);
        EXPECT_EQ(readFile(a.name), c.installs ? a.plain : "old a");
        // A refused manifest does not raise the floor: the next honest one may still be 11.
        EXPECT_EQ(readFile("update.seq"), c.installs ? "20\n" : "10\n");
        std::vector<std::string> requests = {"/updates/update.dat", "/updates/update.dat.sig"};
        if (c.installs) {
            // An old copy is there: its piece index is asked for first (none is served).
            requests.push_back("/updates/a.pak.rvk-pieces");
            requests.push_back("/updates/a.pak");
        }
        EXPECT_EQ(server.requests(), requests);
    }

    // Once the studio signs again, the same files install with the new sequence.
    std::filesystem::remove(FIXED_LOG_NAME);
    writeFile(a.name, "old a");
    serve(sign({signedLine(a)}, 21, secret, ahead));
    run();
    EXPECT_EQ(readFile(a.name), a.plain);
    EXPECT_EQ(readFile("update.seq"), "21\n");
    EXPECT_EQ(fixedLogEntries(), std::vector<std::string>{});
}

TEST_F(SignedUpdateTest, TamperedFileIsNotPutInPlace) {
    // The forged file has the signed size and CRC-32: only the SHA-256 tells it apart.
    PackedFile honest = packFile("game.bin", noiseBytes(4000, 4));
    std::string forgedPlain = withCrc32(std::string(honest.plain.size() - 4, 'X'),
                                        static_cast<std::uint32_t>(signedCrc32(honest.plain)));
    ASSERT_EQ(signedCrc32(forgedPlain), signedCrc32(honest.plain));
    PackedFile forged = packFile("game.bin", forgedPlain);
    PackedFile other = packFile("other.bin", noiseBytes(100, 5));
    writeFile("game.bin", "old game");
    server.setFile("game.bin", forged.compressed);
    serve(other);
    // Field 1 is the honest stream's size: only that check's log entry may differ.
    std::string line = signedLine(honest);
    line.replace(line.find(',') + 1, std::to_string(honest.compressed.size()).size(),
                 std::to_string(forged.compressed.size()));
    serve(sign({line, signedLine(other)}, 1));

    run();
    EXPECT_EQ(readFile("game.bin"), "old game");
    EXPECT_EQ(readFile("other.bin"), other.plain);
    // The forged bytes have the signed size, so the size check after it has nothing to say.
    EXPECT_EQ(fixedLogEntries(),
              std::vector<std::string>{"Invalid SHA-256:  Error updating game.bin"});
    EXPECT_FALSE(readFile("temp").has_value());
    EXPECT_FALSE(readFile("game.bin.rvk-download").has_value());
}

TEST_F(SignedUpdateTest, EntryWithoutSha256IsRefused) {
    PackedFile bare = packFile("bare.pak", "four fields only");
    PackedFile upper = packFile("upper.pak", "upper-case digest");
    PackedFile good = packFile("good.pak", "a proper entry");
    for (const PackedFile* file : {&bare, &upper, &good}) {
        serve(*file);
    }
    std::string upperLine = signedLine(upper);
    for (std::size_t i = upperLine.rfind(',') + 1; i < upperLine.size(); ++i) {
        upperLine[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upperLine[i])));
    }
    writeFile(bare.name, bare.plain);  // even a file in place is not vouched for by the manifest
    serve(sign({bare.line, upperLine, signedLine(good)}, 3));

    run();
    EXPECT_EQ(fixedLogEntries(),
              (std::vector<std::string>{"Missing SHA-256:  Error updating bare.pak",
                                        "Missing SHA-256:  Error updating upper.pak"}));
    EXPECT_FALSE(readFile(upper.name).has_value());
    EXPECT_EQ(readFile(good.name), good.plain);
    EXPECT_EQ(server.requests(),
              (std::vector<std::string>{"/updates/update.dat", "/updates/update.dat.sig",
                                        "/updates/good.pak"}));
}

TEST_F(SignedUpdateTest, BrokenBuiltInKeyTrustsNothing) {
    PackedFile a = packFile("a.pak", "content");
    serve(a);
    serve(sign({signedLine(a)}, 1));
    buildSettings().publicKeyHex = "not a key";
    run();
    EXPECT_FALSE(readFile(a.name).has_value());
    EXPECT_EQ(fixedLogEntries(), std::vector<std::string>{"Invalid manifest signature"});
}

TEST_F(SignedUpdateTest, WithoutAKeyTheRunIgnoresSignaturesAndField4) {
    buildSettings().publicKeyHex.clear();
    PackedFile a = packFile("a.pak", noiseBytes(3000, 6));
    serve(a);
    // No signature on the server, and a fifth field that is no digest at all.
    server.setFile("update.dat", a.line + ",whatever\n");

    run();
    EXPECT_EQ(readFile(a.name), a.plain);
    EXPECT_EQ(fixedLogEntries(), std::vector<std::string>{});
    EXPECT_EQ(server.requests(),
              (std::vector<std::string>{"/updates/update.dat", "/updates/a.pak"}));
    EXPECT_FALSE(readFile("update.seq").has_value());
}

// The signature, the rollback state and its scratch file are the updater's
// own: a link at any of them is removed, never written or read through.
TEST_F(SignedUpdateTest, LinksAtTheSignatureAndTheStateAreRemovedUnfollowed) {
    TempFolder outside{TempFolder::STAY_OUT};
    const std::string victim = outside.write("victim.txt", "999\n");
    PackedFile a = packFile("a.pak", noiseBytes(3000, 3));
    serve(a);
    serve(sign({signedLine(a)}, 7));
    for (const char* own : {"update.dat.sig", "update.seq", "update.seq.rvk-download"}) {
        SCOPED_TRACE(own);
        std::filesystem::remove("update.seq");
        std::filesystem::remove(a.name);
        std::filesystem::remove(FIXED_LOG_NAME);
        std::filesystem::create_symlink(victim, own);
        run();
        EXPECT_EQ(readFile(victim), "999\n");
        EXPECT_EQ(readFile(a.name), a.plain);
        EXPECT_EQ(readFile("update.seq"), "7\n");
        EXPECT_FALSE(std::filesystem::is_symlink(own));
        const std::vector<std::string> removed = {std::string("Removed a planted link: ") + own};
        // The scratch file of the state is made anew without a word.
        EXPECT_EQ(fixedLogEntries(), std::string(own) == "update.seq.rvk-download"
                                         ? std::vector<std::string>{}
                                         : removed);
    }
}
