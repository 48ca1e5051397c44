// The signed releases that an updater built with a public key takes and refuses, stated once for
// every way the tests run one: the update run itself (signed_update_test.cpp) and the Windows
// program under Wine (tests/app/signed_updater_wine_test.cpp).
#pragma once

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "formats/file_sha256.h"
#include "formats/manifest_signature.h"
#include "publish/signing.h"
#include "support/packed_file.h"
#include "support/temp_folder.h"
#include "support/test_http_server.h"
#include "update/crc_forge.h"

inline std::string sha256HexOf(const std::string& bytes) {
    Sha256 digest;
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                       bytes.size());
    return sha256Hex(digest);
}

// A file as a signed release carries it: its four fields and its SHA-256.
inline std::string signedLine(const PackedFile& file) {
    return file.line + "," + sha256HexOf(file.plain);
}

// The manifest and its signature as the publisher would sign them.
struct SignedRelease {
    std::string manifest;
    std::string signature;
};

// What a case needs of the updater it runs, whose game folder is the working directory;
// the publisher's side (its key, what it signs) is here.
class SignedReleaseRunner {
  public:
    virtual TestHttpServer& updateServer() = 0;
    // One run of the updater to its end, the requests of the ones before forgotten; each
    // runner checks that it ended as every run must.
    virtual void run() = 0;
    // The messages of the run's log in order, and no log for the next run.
    virtual std::vector<std::string> logEntries() = 0;
    virtual void clearLog() = 0;
    // The game folder's files, without the runner's own (the program, the game, the logs).
    virtual std::vector<std::string> gameFiles() = 0;

    SignedRelease sign(const std::vector<std::string>& lines, std::uint64_t sequence,
                       const SecretKey& key, std::optional<std::int64_t> expiresAt = std::nullopt) {
        SignedRelease release;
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
    SignedRelease sign(const std::vector<std::string>& lines, std::uint64_t sequence) {
        return sign(lines, sequence, secret);
    }
    void serve(const SignedRelease& release) {
        updateServer().setFile("update.dat", release.manifest);
        updateServer().setFile("update.dat.sig", release.signature);
    }
    void serve(const PackedFile& file) { updateServer().setFile(file.name, file.compressed); }

    TempFolder studio{TempFolder::STAY_OUT};  // the publisher's side: the key, what it signs
    SecretKey secret;                         // the key whose public half the updater has

  protected:
    SignedReleaseRunner() = default;
    ~SignedReleaseRunner() = default;
    SignedReleaseRunner(const SignedReleaseRunner&) = delete;
    SignedReleaseRunner& operator=(const SignedReleaseRunner&) = delete;
};

struct SignedReleaseCase {
    const char* name;
    void (*check)(SignedReleaseRunner& runner);
};

inline void PrintTo(const SignedReleaseCase& c, std::ostream* out) {
    *out << c.name;
}

inline void anHonestSignedReleaseUpdates(SignedReleaseRunner& r) {
    const PackedFile a = packFile("a.pak", noiseBytes(30000, 1));
    const PackedFile b = packFile("data/b.pak", noiseBytes(500, 2));
    const PackedFile same = packFile("same.txt", "kept as it is");
    writeFile(a.name, "old a");
    writeFile(same.name, same.plain);
    for (const PackedFile* file : {&a, &b, &same}) {
        r.serve(*file);
    }
    r.serve(r.sign({signedLine(a), signedLine(b), signedLine(same)}, 7));

    r.run();
    EXPECT_EQ(readFile(a.name), a.plain);
    EXPECT_EQ(readFile(b.name), b.plain);
    EXPECT_EQ(readFile(same.name), same.plain);
    EXPECT_EQ(readFile("update.seq"), "7\n");
    EXPECT_EQ(r.logEntries(), std::vector<std::string>{});
    EXPECT_EQ(r.updateServer().requests(),
              (std::vector<std::string>{"/updates/update.dat", "/updates/update.dat.sig",
                                        "/updates/a.pak.rvk-pieces",  // beside a's old copy
                                        "/updates/a.pak", "/updates/data/b.pak"}));
    EXPECT_EQ(r.gameFiles(),
              (std::vector<std::string>{"a.pak", "data/b.pak", "same.txt", "update.dat",
                                        "update.dat.sig", "update.rvk-state", "update.seq"}));
}

inline void refusedManifestsUpdateNothing(SignedReleaseRunner& r) {
    TestHttpServer& server = r.updateServer();
    const PackedFile a = packFile("a.pak", noiseBytes(20000, 3));
    r.serve(a);
    const SignedRelease honest = r.sign({signedLine(a)}, 10);
    SecretKey foreign;
    std::string foreignHex, error;
    ASSERT_TRUE(generateKeyFile(r.studio.file("foreign.key"), foreignHex, error)) << error;
    ASSERT_TRUE(loadSecretKey(r.studio.file("foreign.key"), foreign, error)) << error;
    const SignedRelease foreignSigned = r.sign({signedLine(a)}, 10, foreign);
    const SignedRelease older = r.sign({signedLine(a)}, 9);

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
             r.serve(honest);
             std::string tampered = honest.manifest;
             tampered[tampered.find(',') + 1] ^= 1;
             server.setFile("update.dat", tampered);
         },
         invalid},
        {"a line added",
         [&] {
             r.serve(honest);
             server.setFile("update.dat",
                            honest.manifest + "evil.exe,1,1,1," + sha256HexOf("x") + "\n");
         },
         invalid},
        {"no signature on the server",
         [&] {
             r.serve(honest);
             server.removeFile("update.dat.sig");
         },
         invalid},
        {"signature file not found (404)",
         [&] {
             r.serve(honest);
             server.setFault("update.dat.sig", ServeFault::withStatus(404));
         },
         invalid},
        {"a signature answered with its first bytes (206 not asked for)",
         [&] {
             r.serve(honest);
             server.setFault("update.dat.sig", ServeFault::partial(40));
         },
         {"Unable to fetch update.dat.sig: HTTP 206 to a request for the whole file",
          "Invalid manifest signature"}},
        {"a malformed signature file",
         [&] {
             r.serve(honest);
             server.setFile("update.dat.sig", "ravelkin-manifest-signature 1\nsequence 10\n");
         },
         invalid},
        {"signed with another key", [&] { r.serve(foreignSigned); }, invalid},
        {"the sequence changed",
         [&] {
             r.serve(honest);
             server.setFile("update.dat.sig", formatManifestSignature(moved));
         },
         invalid},
        {"an older release replayed",
         [&] {
             r.serve(older);
             writeFile("update.seq", "10\n");
         },
         rollback},
        {"an unreadable sequence state",
         [&] {
             r.serve(honest);
             writeFile("update.seq", "ten\n");
         },
         {"Unable to read update.seq", "Manifest rollback refused"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server.clearFaults();
        r.clearLog();
        std::filesystem::remove("update.seq");
        writeFile(a.name, "old a");
        c.arrange();
        const auto stateBefore = readFile("update.seq");

        r.run();
        EXPECT_EQ(r.logEntries(), c.log);
        EXPECT_EQ(readFile(a.name), "old a");
        EXPECT_EQ(readFile("update.seq"), stateBefore);
        EXPECT_EQ(server.requests(),
                  (std::vector<std::string>{"/updates/update.dat", "/updates/update.dat.sig"}));
    }
}

// The sequence stored in the game folder holds across runs.
inline void aReplayedOlderReleaseCannotRollTheGameBack(SignedReleaseRunner& r) {
    const PackedFile v1 = packFile("zorbin.pak", "release one: has the exploit");
    const PackedFile v2 = packFile("zorbin.pak", "release two: the exploit is fixed");
    const SignedRelease first = r.sign({signedLine(v1)}, 100);
    const SignedRelease second = r.sign({signedLine(v2)}, 101);

    r.serve(v1);
    r.serve(first);
    r.run();
    ASSERT_EQ(readFile("zorbin.pak"), v1.plain);

    r.serve(v2);
    r.serve(second);
    r.run();
    ASSERT_EQ(readFile("zorbin.pak"), v2.plain);
    EXPECT_EQ(readFile("update.seq"), "101\n");

    // Someone on the path serves the first release again, validly signed as it was.
    r.serve(v1);
    r.serve(first);
    r.run();
    EXPECT_EQ(readFile("zorbin.pak"), v2.plain);
    EXPECT_EQ(readFile("update.seq"), "101\n");
    EXPECT_EQ(r.logEntries(), std::vector<std::string>{"Manifest rollback refused"});
    EXPECT_EQ(r.updateServer().requests(),
              (std::vector<std::string>{"/updates/update.dat", "/updates/update.dat.sig"}));

    // The same release again is no rollback: a second run just finds it in place.
    r.serve(second);
    r.run();
    EXPECT_EQ(r.logEntries(), std::vector<std::string>{"Manifest rollback refused"});
    EXPECT_EQ(readFile("zorbin.pak"), v2.plain);
}

inline void aTamperedFileIsNotPutInPlace(SignedReleaseRunner& r) {
    // The forged file has the signed size and CRC-32: only the SHA-256 tells it apart.
    const PackedFile honest = packFile("game.bin", noiseBytes(4000, 4));
    const std::string forgedPlain =
        withCrc32(std::string(honest.plain.size() - 4, 'X'),
                  static_cast<std::uint32_t>(signedCrc32(honest.plain)));
    ASSERT_EQ(signedCrc32(forgedPlain), signedCrc32(honest.plain));
    const PackedFile forged = packFile("game.bin", forgedPlain);
    const PackedFile other = packFile("other.bin", noiseBytes(100, 5));
    writeFile("game.bin", "old game");
    r.updateServer().setFile("game.bin", forged.compressed);
    r.serve(other);
    // Field 1 is the forged stream's size, so that no size check speaks before the digest.
    std::string line = signedLine(honest);
    line.replace(line.find(',') + 1, std::to_string(honest.compressed.size()).size(),
                 std::to_string(forged.compressed.size()));
    r.serve(r.sign({line, signedLine(other)}, 1));

    r.run();
    EXPECT_EQ(readFile("game.bin"), "old game");
    EXPECT_EQ(readFile("other.bin"), other.plain);
    // The forged bytes have the signed size, so the size check after it has nothing to say.
    EXPECT_EQ(r.logEntries(),
              std::vector<std::string>{"Invalid SHA-256:  Error updating game.bin"});
    EXPECT_FALSE(readFile("temp").has_value());
    EXPECT_FALSE(readFile("game.bin.rvk-download").has_value());
}

inline const SignedReleaseCase SIGNED_RELEASE_CASES[] = {
    {"AnHonestSignedReleaseUpdates", anHonestSignedReleaseUpdates},
    {"RefusedManifestsUpdateNothing", refusedManifestsUpdateNothing},
    {"AReplayedOlderReleaseCannotRollTheGameBack", aReplayedOlderReleaseCannotRollTheGameBack},
    {"ATamperedFileIsNotPutInPlace", aTamperedFileIsNotPutInPlace},
};

// The name of a case's test: its own.
inline std::string signedReleaseCaseName(const ::testing::TestParamInfo<SignedReleaseCase>& info) {
    return info.param.name;
}
