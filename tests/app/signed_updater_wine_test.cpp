// The Windows updater built with a public key (the tests' signed program) under Wine in Xvfb: the
// signed releases it takes and the ones it refuses, as on Linux, and a whole update over https
// from a server whose CA is in the Wine prefix's own root store.
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <sodium.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/updater_fixture.h"
#include "app/virtual_display.h"
#include "app/wine_program.h"
#include "e2e/nginx_server.h"
#include "formats/file_sha256.h"
#include "formats/manifest_signature.h"
#include "publish/signing.h"
#include "update/crc_forge.h"

namespace {

constexpr const char* UPDATER_EXE = "ravelkin-updater.exe";
constexpr unsigned EXIT_TIMEOUT_MS = 60000;

std::string helperPath(const std::string& name) {
    return windowsBuildPath("tests/app/win32/" + name);
}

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

// The messages of the daily logs in the working directory, in order ("<time> - <message>"
// after the CR CR LF of each entry).
std::vector<std::string> logMessages() {
    std::vector<std::string> messages;
    for (const std::string& name : listFiles()) {
        if (!name.ends_with(".log") || name.find('/') != std::string::npos) {
            continue;
        }
        std::istringstream lines(readFile(name).value_or(""));
        std::string line;
        while (std::getline(lines, line)) {
            while (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            const std::size_t dash = line.find(" - ");
            if (dash != std::string::npos) {
                messages.push_back(line.substr(dash + 3));
            }
        }
    }
    return messages;
}

void removeLogs() {
    for (const std::string& name : listFiles()) {
        if (name.ends_with(".log") && name.find('/') == std::string::npos) {
            std::filesystem::remove(name);
        }
    }
}

class SignedUpdaterWineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (findOnPath("wine").empty()) {
            GTEST_SKIP() << "wine is not installed";
        }
        if (!VirtualDisplay::available()) {
            GTEST_SKIP() << "Xvfb is not installed";
        }
        for (const std::string& path : {updaterPath(), helperPath("game_stand_in.exe")}) {
            ASSERT_TRUE(std::filesystem::is_regular_file(path))
                << path << " is missing: build the Windows tree with libsodium first "
                << "(scripts/deps windows, scripts/build-windows)";
        }
        // The key file must not be readable by others: a private copy of the tests' key.
        const std::string keyCopy = studio.write("test-signing.key", *readFile(TEST_SIGNING_KEY));
        ::chmod(keyCopy.c_str(), 0600);
        std::string error;
        ASSERT_TRUE(loadSecretKey(keyCopy, secret, error)) << error;

        display_ = std::make_unique<VirtualDisplay>();
        ASSERT_TRUE(display_->started()) << "Xvfb did not start";
        std::filesystem::copy_file(updaterPath(), UPDATER_EXE);
        std::filesystem::copy_file(helperPath("game_stand_in.exe"), "zorbin.exe",
                                   std::filesystem::copy_options::overwrite_existing);
    }

    std::unique_ptr<ChildProcess> runWindows(const std::vector<std::string>& argv,
                                             const std::string& baseUrl) const {
        return runUnderWine(argv, wineEnvironment({{"DISPLAY", display_->name()},
                                                   {"RAVELKIN_TEST_BASE_URL", baseUrl}}));
    }

    // One run of the updater to its end: exit 0 and the game started, whatever it took.
    void run(const std::string& baseUrl = "") {
        std::filesystem::remove(GAME_MARKER);
        game.server.clearRequests();
        auto updater = runWindows({UPDATER_EXE}, baseUrl.empty() ? game.server.baseUrl() : baseUrl);
        EXPECT_EQ(updater->wait(EXIT_TIMEOUT_MS), 0) << updater->output();
        EXPECT_TRUE(game.gameStarted());
    }

    // The manifest and its signature as the publisher would sign them.
    struct Release {
        std::string manifest;
        std::string signature;
    };
    Release sign(const std::vector<std::string>& lines, std::uint64_t sequence,
                 const SecretKey& key) {
        Release release;
        for (const std::string& line : lines) {
            release.manifest += line + "\n";
        }
        studio.write("update.dat", release.manifest);
        ManifestSignature signature;
        std::string error;
        EXPECT_TRUE(signManifestFile(studio.file("update.dat"), sequence, key, signature, error))
            << error;
        release.signature = formatManifestSignature(signature);
        return release;
    }
    Release sign(const std::vector<std::string>& lines, std::uint64_t sequence) {
        return sign(lines, sequence, secret);
    }
    void serve(const Release& release) {
        game.server.setFile("update.dat", release.manifest);
        game.server.setFile("update.dat.sig", release.signature);
    }
    void serve(const PackedFile& file) { game.server.setFile(file.name, file.compressed); }

    TempFolder studio{TempFolder::STAY_OUT};  // the publisher's side: the key, what it signs
    GameFolder game;                          // the working directory and the test server
    SecretKey secret;
    std::unique_ptr<VirtualDisplay> display_;
};

TEST_F(SignedUpdaterWineTest, AnHonestSignedReleaseUpdatesAndItsSequenceIsStored) {
    const PackedFile a = packFile("a.pak", noiseBytes(30000, 1));
    const PackedFile b = packFile("data/b.pak", noiseBytes(500, 2));
    const PackedFile same = packFile("same.txt", "kept as it is");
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
    EXPECT_EQ(logMessages(), std::vector<std::string>{});
    EXPECT_EQ(game.server.requests(),
              (std::vector<std::string>{"/updates/update.dat", "/updates/update.dat.sig",
                                        "/updates/a.pak.rvk-pieces",  // beside a's old copy
                                        "/updates/a.pak", "/updates/data/b.pak"}));
}

TEST_F(SignedUpdaterWineTest, RefusedManifestsUpdateNothing) {
    const PackedFile a = packFile("a.pak", noiseBytes(20000, 3));
    serve(a);
    const Release honest = sign({signedLine(a)}, 10);
    SecretKey foreign;
    std::string foreignHex, error;
    ASSERT_TRUE(generateKeyFile(studio.file("foreign.key"), foreignHex, error)) << error;
    ASSERT_TRUE(loadSecretKey(studio.file("foreign.key"), foreign, error)) << error;
    const Release foreignSigned = sign({signedLine(a)}, 10, foreign);
    const Release older = sign({signedLine(a)}, 9);

    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::vector<std::string> log;
    };
    const std::vector<std::string> invalid = {"Invalid manifest signature"};
    const Case cases[] = {
        {"a manifest byte changed",
         [&] {
             serve(honest);
             std::string tampered = honest.manifest;
             tampered[tampered.find(',') + 1] ^= 1;
             game.server.setFile("update.dat", tampered);
         },
         invalid},
        {"no signature on the server (404)",
         [&] {
             serve(honest);
             game.server.setFault("update.dat.sig", ServeFault::withStatus(404));
         },
         invalid},
        {"signed with another key", [&] { serve(foreignSigned); }, invalid},
        {"an older release replayed",
         [&] {
             serve(older);
             writeFile("update.seq", "10\n");
         },
         {"Manifest rollback refused"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        game.server.clearFaults();
        removeLogs();
        std::filesystem::remove("update.seq");
        writeFile(a.name, "old a");
        c.arrange();
        const auto stateBefore = readFile("update.seq");

        run();
        EXPECT_EQ(logMessages(), c.log);
        EXPECT_EQ(readFile(a.name), "old a");
        EXPECT_EQ(readFile("update.seq"), stateBefore);
        EXPECT_EQ(game.server.requests(),
                  (std::vector<std::string>{"/updates/update.dat", "/updates/update.dat.sig"}));
    }
}

TEST_F(SignedUpdaterWineTest, ATamperedFileIsNotPutInPlace) {
    // The forged file has the signed size and CRC-32: only the SHA-256 tells it apart.
    const PackedFile honest = packFile("game.bin", noiseBytes(4000, 4));
    const std::string forgedPlain =
        withCrc32(std::string(honest.plain.size() - 4, 'X'),
                  static_cast<std::uint32_t>(signedCrc32(honest.plain)));
    ASSERT_EQ(signedCrc32(forgedPlain), signedCrc32(honest.plain));
    const PackedFile forged = packFile("game.bin", forgedPlain);
    const PackedFile other = packFile("other.bin", noiseBytes(100, 5));
    writeFile("game.bin", "old game");
    game.server.setFile("game.bin", forged.compressed);
    serve(other);
    // Field 1 is the forged stream's size, so that no size check speaks before the digest.
    std::string line = signedLine(honest);
    line.replace(line.find(',') + 1, std::to_string(honest.compressed.size()).size(),
                 std::to_string(forged.compressed.size()));
    serve(sign({line, signedLine(other)}, 1));

    run();
    EXPECT_EQ(readFile("game.bin"), "old game");
    EXPECT_EQ(readFile("other.bin"), other.plain);
    EXPECT_EQ(logMessages(), std::vector<std::string>{"Invalid SHA-256:  Error updating game.bin"});
    EXPECT_FALSE(readFile("temp").has_value());
    EXPECT_FALSE(readFile("game.bin.rvk-download").has_value());
}

// The sequence the Windows program stores in the game folder holds across runs.
TEST_F(SignedUpdaterWineTest, AReplayedOlderReleaseCannotRollTheGameBack) {
    const PackedFile v1 = packFile("zorbin.pak", "release one: has the exploit");
    const PackedFile v2 = packFile("zorbin.pak", "release two: the exploit is fixed");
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
    EXPECT_EQ(logMessages(), std::vector<std::string>{"Manifest rollback refused"});
    EXPECT_EQ(game.server.requests(),
              (std::vector<std::string>{"/updates/update.dat", "/updates/update.dat.sig"}));
}

// WinHTTP trusts the system's certificate store alone: a server whose CA is not in it is
// refused, and once the CA is in the prefix's local machine ROOT store the same server
// brings a whole signed release.
TEST_F(SignedUpdaterWineTest, AnHttpsServerWhoseCaIsInTheRootStoreBringsTheWholeRelease) {
    if (NginxServer::program().empty() || !runCommand("command -v openssl >/dev/null")) {
        GTEST_SKIP() << "nginx or openssl is not installed (scripts/deps test)";
    }
    ASSERT_TRUE(std::filesystem::is_regular_file(helperPath("root_store.exe")));
    const TempFolder tls(TempFolder::STAY_OUT);
    const std::string root = tls.path();
    // Wine matches the host only against the DNS names of the certificate (Windows also
    // against its IP addresses): the address is both.
    tls.write("server.ext",
              "subjectAltName=IP:127.0.0.1,DNS:127.0.0.1\nbasicConstraints=CA:FALSE\n"
              "extendedKeyUsage=serverAuth\n");
    ASSERT_TRUE(runCommand(
        "cd '" + root +
        "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
        "-keyout ca.key -out ca.pem -days 2 -subj '/CN=Ravelkin Wine root store test CA' "
        "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign "
        "2>openssl.err && openssl x509 -in ca.pem -outform DER -out ca.der 2>>openssl.err && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
        "-keyout server.key -out server.csr -subj '/CN=127.0.0.1' 2>>openssl.err && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
        "-extfile server.ext -out server.pem 2>>openssl.err"));

    const PackedFile big = packFile("data/big.pak", noiseBytes(300000, 8));
    const PackedFile small = packFile("small.txt", "small and new");
    writeFile(big.name, "an older release");
    const Release release = sign({signedLine(big), signedLine(small)}, 5);
    tls.write("server/updates/update.dat", release.manifest);
    tls.write("server/updates/update.dat.sig", release.signature);
    tls.write("server/updates/" + big.name, big.compressed);
    tls.write("server/updates/" + small.name, small.compressed);
    NginxServer nginx(root + "/server", root + "/nginx",
                      NginxTls{root + "/server.pem", root + "/server.key"});
    ASSERT_TRUE(nginx.start()) << nginx.why();

    run(nginx.baseUrl());
    EXPECT_EQ(readFile(big.name), "an older release");
    const std::vector<std::string> refused = logMessages();
    ASSERT_FALSE(refused.empty());
    EXPECT_TRUE(refused[0].starts_with("Unable to fetch update.dat: ")) << refused[0];
    removeLogs();

    // The store lives in the prefix's registry: the CA goes out again whatever happens here.
    // True when root_store.exe exits 0 and reports done ("added", "removed").
    auto rootStore = [&](const std::string& action, const std::string& done) {
        auto helper = runWindows({helperPath("root_store.exe"), action, root + "/ca.der"}, "");
        const bool ok =
            helper->wait(EXIT_TIMEOUT_MS) == 0 && helper->output().find(done) != std::string::npos;
        EXPECT_TRUE(ok) << "root_store.exe " << action << ": " << helper->output();
        return ok;
    };
    ASSERT_TRUE(rootStore("add", "added"));
    struct AtExit {
        std::function<void()> action;
        ~AtExit() { action(); }
    } removeCa{[&] { rootStore("remove", "removed"); }};

    run(nginx.baseUrl());
    EXPECT_EQ(logMessages(), std::vector<std::string>{});
    EXPECT_TRUE(readFile(big.name) == big.plain) << "the whole new file";
    EXPECT_EQ(readFile(small.name), small.plain);
    EXPECT_EQ(readFile("update.seq"), "5\n");
}

}  // namespace
