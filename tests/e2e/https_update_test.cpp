// Updates over HTTPS from a local nginx with a certificate from a test CA: the
// update succeeds when the CA is the build's CA file, and is refused, with every
// game file kept, when the certificate cannot be verified.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <vector>

#include "base/build_settings.h"
#include "download/transfer_engine.h"
#include "download/transfers.h"
#include "window/dialog_recording.h"
#include "e2e/nginx_server.h"
#include "publish/publisher.h"
#include "support/temp_folder.h"
#include "update/update_run.h"

namespace fs = std::filesystem;

namespace {

using Tree = std::map<std::string, std::string>;

// Drops what every run leaves beside the game: the manifest and the daily log.
Tree gameFilesOf(const std::string& folder) {
    Tree tree = readTree(folder);
    // Erasing returns the next entry, so an iterator moves on exactly once per pass, whether its
    // entry is dropped or kept.
    for (auto it = tree.begin(); it != tree.end();) {
        // The two names are compared with the whole path below the folder, so data/update.dat
        // would stay, while a name ending in .log is dropped at any depth.
        bool own = it->first == "update.dat" || it->first == "update.rvk-state" ||
                   it->first.ends_with(".log");
        it = own ? tree.erase(it) : std::next(it);
    }
    return tree;
}

// Each test starts with a published release under server/updates, an older game in game/ and
// certificates from two separate test CAs. The tests then choose which certificate nginx shows and
// which CA file the updater gets, and compare the game folder with the release or with gameBefore.
class HttpsUpdateTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so the tests can count on the
        // certificates being there.
        if (NginxServer::program().empty() || !runCommand("command -v openssl >/dev/null")) {
            GTEST_SKIP() << "nginx or openssl is not installed (scripts/deps test)";
        }
        root = folder.path();
        writeFile("release/zorbin.exe", std::string(70000, 'z') + "new game");
        writeFile("release/data/level 1.pak", "level one, new");
        writeFile("release/same.txt", "unchanged");
        PublishOptions options;
        options.releaseDir = root + "/release";
        // The server's root is root/server and its base URL ends in /updates/, so the release has
        // to be published one folder below that root.
        options.outDir = root + "/server/updates";
        PublishSummary summary;
        std::vector<std::string> errors;
        ASSERT_TRUE(publishRelease(options, summary, errors)) << ::testing::PrintToString(errors);

        // Two files differ from the release, same.txt already matches it, and the save is unknown
        // to it, so one update meets a changed, an unchanged and a foreign file.
        writeFile("game/zorbin.exe", "old game");
        writeFile("game/data/level 1.pak", "level one, old");
        writeFile("game/same.txt", "unchanged");
        writeFile("game/saves/slot1", "the player's save");
        // Taken before the first run, as the state that a refused update has to leave behind.
        gameBefore = readTree(root + "/game");

        ASSERT_TRUE(makeCa("ca"));
        // This CA signs none of the server certificates; it only serves as the wrong CA file.
        ASSERT_TRUE(makeCa("other-ca"));
        ASSERT_TRUE(makeServerCertificate("server", "ca", "IP:127.0.0.1"));
        ASSERT_TRUE(makeServerCertificate("elsewhere", "ca", "DNS:updates.example.invalid"));
    }

    bool makeCa(const std::string& name) {
        // The cd keeps the key, the certificate and openssl's messages in the test's folder. With
        // -nodes the key is written without a passphrase, so signing with it later does not stop
        // to ask for one.
        return runCommand("cd '" + root + "' && openssl req -x509 -newkey ec -pkeyopt " +
                          "ec_paramgen_curve:prime256v1 -nodes -keyout " + name + ".key -out " +
                          name + ".pem -days 2 -subj '/CN=Ravelkin test " + name + "' " +
                          "-addext basicConstraints=critical,CA:TRUE " +
                          "-addext keyUsage=critical,keyCertSign,cRLSign 2>openssl.err");
    }

    bool makeServerCertificate(const std::string& name, const std::string& ca,
                               const std::string& altName) {
        // The signing step takes the extensions from this file. The alternative name is what the
        // client's host check is about, since both certificates carry the same CN.
        writeFile(name + ".ext", "subjectAltName=" + altName +
                                     "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
        // The first openssl makes a key and a request, the second signs the request with the CA's
        // key; && makes a failure of either one the result.
        return runCommand("cd '" + root + "' && openssl req -newkey ec -pkeyopt " +
                          "ec_paramgen_curve:prime256v1 -nodes -keyout " + name + ".key -out " +
                          name + ".csr -subj '/CN=127.0.0.1' 2>openssl.err && openssl x509 -req " +
                          "-in " + name + ".csr -CA " + ca + ".pem -CAkey " + ca +
                          ".key -CAcreateserial -days 2 -extfile " + name + ".ext -out " + name +
                          ".pem 2>openssl.err");
    }

    // Starts nginx with the named certificate and runs one update in game/.
    void runUpdateAgainst(const std::string& certificate, const std::string& caFile) {
        // A local server: its destructor ends nginx when this function returns, so each run has
        // its own process and certificate.
        NginxServer nginx(root + "/server", root + "/nginx",
                          {root + "/" + certificate + ".pem", root + "/" + certificate + ".key"});
        ASSERT_TRUE(nginx.start()) << nginx.why();
        // Only valid after start(), which picks the port that the URL contains.
        buildSettings().baseUrl = nginx.baseUrl();
        // An empty name has to stay empty to select the system's store; joined with root it would
        // become the path of a folder.
        buildSettings().caFile = caFile.empty() ? std::string() : root + "/" + caFile;
        RecordingDialog dialog;
        dialogWindow = &dialog;
        setMessageBoxHost(&dialog);
        // The run gets no folder as an argument and works in the current one. The way back to root
        // afterwards lets relative paths in the tests mean the same as before.
        fs::current_path(root + "/game");
        runUpdate(nullptr);
        fs::current_path(root);
        EXPECT_TRUE(dialog.ended());
        EXPECT_TRUE(dialog.messageBoxes().empty());
    }

    TempFolder folder;
    std::string root;
    Tree gameBefore;
};

}  // namespace

TEST_F(HttpsUpdateTest, VerifiedServerUpdatesTheGame) {
    runUpdateAgainst("server", "ca.pem");
    Tree expected = readTree(root + "/release");
    // The save is not part of the release, so an update has to leave it as it was; everything else
    // must equal the release.
    expected["saves/slot1"] = "the player's save";
    EXPECT_EQ(gameFilesOf(root + "/game"), expected);
}

TEST_F(HttpsUpdateTest, UnverifiableServerChangesNothing) {
    struct Case {
        const char* what;
        const char* certificate;
        const char* caFile;
    };
    // Each case breaks one thing: no CA file at all, a CA file that did not sign the certificate,
    // and the right CA with a certificate for another name.
    const Case cases[] = {
        {"CA not trusted (the system's store)", "server", ""},
        {"a different CA", "server", "other-ca.pem"},
        {"a certificate for another host", "elsewhere", "ca.pem"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one game folder. That works because a refused run leaves it unchanged; a
        // case that did change it would make the later ones fail too.
        runUpdateAgainst(c.certificate, c.caFile);
        EXPECT_EQ(gameFilesOf(root + "/game"), gameBefore);
        EXPECT_FALSE(fs::exists(root + "/game/temp"));
    }
}

// Over https with HTTP/2, sixty transfers queued at once are streams of one
// connection; from an https server without it, they take at most six. Each
// body arrives whole.
TEST_F(HttpsUpdateTest, ManyTransfersAreStreamsOfOneHttp2ConnectionOrUseSixWithout) {
    constexpr int FILES = 60;
    std::vector<std::string> bodies;
    for (int i = 0; i < FILES; ++i) {
        // The number at the end tells bodies with the same letter apart: files 0 and 26 both
        // consist of 'a', but end in "0" and "26", so swapped streams would be noticed.
        bodies.push_back(std::string(16 * 1024, static_cast<char>('a' + i % 26)) +
                         std::to_string(i));
        writeFile("server/updates/many/f" + std::to_string(i), bodies.back());
    }
    buildSettings().caFile = root + "/ca.pem";
    for (const bool http2 : {true, false}) {
        SCOPED_TRACE(http2 ? "HTTP/2" : "HTTP/1.1 over TLS");
        NginxTls tls{root + "/server.pem", root + "/server.key"};
        tls.http2 = http2;
        NginxServer nginx(root + "/server", root + "/nginx", tls);
        ASSERT_TRUE(nginx.start()) << nginx.why();
        fs::current_path(root + "/game");
        // The counters are read before and after, and only the difference is checked, so transfers
        // made earlier in the process do not count.
        const EngineCounts before = engineCounts();
        std::vector<TransferId> ids;
        // Everything is queued before the first finishTransfer; waiting inside this loop would run
        // the transfers one by one and show nothing about sharing connections.
        for (int i = 0; i < FILES; ++i) {
            TransferRequest request;
            request.url = nginx.baseUrl() + "many/f" + std::to_string(i);
            // A relative path, which is why the working directory is set to game/ before queueing.
            request.downloadPath = "f" + std::to_string(i) + ".rvk-download";
            // 1 MiB, well above the largest body of 16384 + 2 = 16386 bytes, so the limit plays no
            // part here.
            request.bodyLimitBytes = 1 << 20;
            request.name = "f" + std::to_string(i);
            ids.push_back(queueTransfer(request));
        }
        for (int i = 0; i < FILES; ++i) {
            const TransferOutcome outcome = finishTransfer(ids[static_cast<std::size_t>(i)]);
            EXPECT_TRUE(outcome.complete) << i << ": " << outcome.failure;
            EXPECT_EQ(readFile(root + "/game/f" + std::to_string(i) + ".rvk-download"),
                      bodies[static_cast<std::size_t>(i)]);
        }
        fs::current_path(root);
        const EngineCounts after = engineCounts();
        const unsigned long long connections = after.connectionsOpened - before.connectionsOpened;
        const unsigned long long streams = after.http2Transfers - before.http2Transfers;
        if (http2) {
            EXPECT_EQ(connections, 1u);
            EXPECT_EQ(streams, static_cast<unsigned long long>(FILES));
        } else {
            // How many connections are opened depends on timing, so only the range is checked.
            EXPECT_GE(connections, 1u);
            EXPECT_LE(connections, MAX_CONNECTIONS_PER_HOST);
            EXPECT_EQ(streams, 0u);
        }
    }
}
