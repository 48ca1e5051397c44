// The Windows updater built with a public key (the tests' signed program) under Wine in Xvfb:
// the signed releases it takes and the ones it refuses, the cases that the update run meets on
// Linux (tests/update/signed_release_cases.h), and a whole update over https from a server whose
// CA is in the Wine prefix's own root store.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/wine_fixture.h"
#include "e2e/nginx_server.h"
#include "publish/signing.h"
#include "update/signed_release_cases.h"

namespace {

// The messages of the daily logs in the working directory, in order ("<time> - <message>"
// after the CR CR LF of each entry).
std::vector<std::string> dayLogMessages() {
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

void removeDayLogs() {
    for (const std::string& name : listFiles()) {
        if (name.ends_with(".log") && name.find('/') == std::string::npos) {
            std::filesystem::remove(name);
        }
    }
}

class SignedUpdaterWineTest : public WineGameTest, public SignedReleaseRunner {
  protected:
    SignedUpdaterWineTest() : WineGameTest({"root_store.exe"}) {}

    void SetUp() override {
        WineGameTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        // The key file must not be readable by others: a private copy of the tests' key.
        const std::string keyCopy = studio.write("test-signing.key", *readFile(TEST_SIGNING_KEY));
        ::chmod(keyCopy.c_str(), 0600);
        std::string error;
        ASSERT_TRUE(loadSecretKey(keyCopy, secret, error)) << error;
    }

    // One run of the updater to its end: exit 0 and the game started, whatever it took.
    void runFrom(const std::string& baseUrl) {
        std::filesystem::remove(GAME_MARKER);
        game.server.clearRequests();
        auto updater = startUpdater(baseUrl);
        EXPECT_EQ(updater->wait(EXIT_TIMEOUT_MS), 0) << updater->output();
        EXPECT_TRUE(game.gameStarted());
    }

    TestHttpServer& updateServer() override { return game.server; }
    void run() override { runFrom(game.server.baseUrl()); }
    std::vector<std::string> logEntries() override { return dayLogMessages(); }
    void clearLog() override { removeDayLogs(); }
    std::vector<std::string> gameFiles() override {
        std::vector<std::string> files = listFiles();
        std::erase_if(files, [](const std::string& name) {
            return name == UPDATER_EXE || name == "zorbin.exe" || name == GAME_MARKER ||
                   (name.ends_with(".log") && name.find('/') == std::string::npos);
        });
        return files;
    }
};

// The cases the update run meets on Linux.
class SignedReleaseWineContract : public SignedUpdaterWineTest,
                                  public ::testing::WithParamInterface<SignedReleaseCase> {};

TEST_P(SignedReleaseWineContract, Holds) {
    GetParam().check(*this);
}

INSTANTIATE_TEST_SUITE_P(Signed, SignedReleaseWineContract,
                         ::testing::ValuesIn(SIGNED_RELEASE_CASES), signedReleaseCaseName);

// WinHTTP trusts the system's certificate store alone: a server whose CA is not in it is
// refused, and once the CA is in the prefix's local machine ROOT store the same server
// brings a whole signed release.
TEST_F(SignedUpdaterWineTest, AnHttpsServerWhoseCaIsInTheRootStoreBringsTheWholeRelease) {
    if (NginxServer::program().empty() || !runCommand("command -v openssl >/dev/null")) {
        GTEST_SKIP() << "nginx or openssl is not installed (scripts/deps test)";
    }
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
    const SignedRelease release = sign({signedLine(big), signedLine(small)}, 5);
    tls.write("server/updates/update.dat", release.manifest);
    tls.write("server/updates/update.dat.sig", release.signature);
    tls.write("server/updates/" + big.name, big.compressed);
    tls.write("server/updates/" + small.name, small.compressed);
    NginxServer nginx(root + "/server", root + "/nginx",
                      NginxTls{root + "/server.pem", root + "/server.key"});
    ASSERT_TRUE(nginx.start()) << nginx.why();

    runFrom(nginx.baseUrl());
    EXPECT_EQ(readFile(big.name), "an older release");
    const std::vector<std::string> refused = dayLogMessages();
    ASSERT_FALSE(refused.empty());
    EXPECT_TRUE(refused[0].starts_with("Unable to fetch update.dat: ")) << refused[0];
    removeDayLogs();

    // The store lives in the prefix's registry: the CA goes out again whatever happens here.
    // True when root_store.exe exits 0 and reports done ("added", "removed").
    auto rootStore = [&](const std::string& action, const std::string& done) {
        auto helper = runWindows({windowsHelperPath("root_store.exe"), action, root + "/ca.der"});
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

    runFrom(nginx.baseUrl());
    EXPECT_EQ(dayLogMessages(), std::vector<std::string>{});
    EXPECT_TRUE(readFile(big.name) == big.plain) << "the whole new file";
    EXPECT_EQ(readFile(small.name), small.plain);
    EXPECT_EQ(readFile("update.seq"), "5\n");
}

}  // namespace
