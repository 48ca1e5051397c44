// The Windows download worker (WinHTTP) under Wine against the fault-injecting test server: the
// contract of the libcurl worker, case by case.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/virtual_display.h"
#include "app/wine_program.h"
#include "e2e/nginx_server.h"
#include "support/packed_file.h"
#include "support/temp_folder.h"
#include "support/test_http_server.h"

namespace {

const std::string FILE_IN_USE_TAIL =
    " for writing.  The file is in use.  Please close the game first to prevent this problem.";

// What worker_probe.exe reports of one transfer.
struct Transfer {
    bool done = false;
    bool complete = false;
    bool limitPassed = false;
    long status = -1;
    std::string failure;
    std::vector<long long> positions;
    std::vector<std::string> texts;
    std::vector<std::string> boxes;  // "text|caption"
    std::string output;
};

Transfer parseReport(const std::string& output) {
    Transfer transfer;
    transfer.output = output;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        const std::size_t space = line.find(' ');
        const std::string key = line.substr(0, space);
        const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
        if (key == "done") {
            transfer.done = rest == "1";
        } else if (key == "outcome") {
            std::istringstream fields(rest);
            int complete = 0, limitPassed = 0;
            fields >> complete >> limitPassed >> transfer.status;
            transfer.complete = complete == 1;
            transfer.limitPassed = limitPassed == 1;
        } else if (key == "failure") {
            transfer.failure = rest;
        } else if (key == "position") {
            transfer.positions.push_back(std::stoll(rest));
        } else if (key == "text") {
            transfer.texts.push_back(rest);
        } else if (key == "box") {
            transfer.boxes.push_back(rest);
        }
    }
    return transfer;
}

class WinhttpWorkerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (findOnPath("wine").empty()) {
            GTEST_SKIP() << "wine is not installed";
        }
        if (!VirtualDisplay::available()) {
            GTEST_SKIP() << "Xvfb is not installed";
        }
        ASSERT_TRUE(std::filesystem::is_regular_file(probePath()))
            << probePath() << " is missing: build the Windows tree first (scripts/build-windows)";
        // Wine's desktop needs a display even for a program without windows;
        // it ends with this one.
        display_ = std::make_unique<VirtualDisplay>();
        ASSERT_TRUE(display_->started()) << "Xvfb did not start";
    }

    static std::string probePath() {
        return windowsBuildPath("tests/download/win32/worker_probe.exe");
    }

    // One transfer by the Windows worker in this folder, as the run hands it over.
    Transfer download(const std::string& name, const std::string& downloadPath,
                      const std::string& url, long long limitBytes = -1, long stallSeconds = 60) {
        auto probe = runUnderWine({probePath(), url, name, downloadPath, std::to_string(limitBytes),
                                   std::to_string(stallSeconds)},
                                  wineEnvironment({{"DISPLAY", display_->name()}}));
        const std::optional<int> exitCode = probe->wait(120000);
        EXPECT_EQ(exitCode, 0) << probe->output();
        Transfer transfer = parseReport(probe->output());
        EXPECT_TRUE(transfer.done) << "the flag is set on every path: " << probe->output();
        return transfer;
    }
    Transfer download(const std::string& name, const std::string& downloadPath) {
        return download(name, downloadPath, server.baseUrl() + name);
    }

    TempFolder folder;
    TestHttpServer server;
    std::unique_ptr<VirtualDisplay> display_;
};

TEST_F(WinhttpWorkerTest, BodyLandsWholeWhileTheBarAndTheTextFollowIt) {
    const std::string body = noiseBytes(300 * 1024, 1);
    server.setFile("data.bin", body);
    writeFile("data.bin.part", std::string(400 * 1024, 'x'));  // longer than the new body

    const Transfer transfer = download("data.bin", "data.bin.part");
    EXPECT_EQ(readFile("data.bin.part"), body);
    EXPECT_FALSE(readFile("data.bin").has_value()) << "only the download path is written";
    EXPECT_TRUE(transfer.complete) << transfer.output;
    EXPECT_EQ(transfer.status, 200);
    EXPECT_EQ(transfer.failure, "");
    ASSERT_FALSE(transfer.texts.empty());
    for (const std::string& text : transfer.texts) {
        EXPECT_EQ(text.rfind("Updating data.bin - ", 0), 0u) << text;
    }
    EXPECT_EQ(transfer.texts.back(), "Updating data.bin - 100%");
    ASSERT_FALSE(transfer.positions.empty());
    for (std::size_t i = 1; i < transfer.positions.size(); ++i) {
        EXPECT_GE(transfer.positions[i], transfer.positions[i - 1]);
    }
    EXPECT_EQ(transfer.positions.back(), 100);
    EXPECT_TRUE(transfer.boxes.empty());
    EXPECT_EQ(server.requests(), std::vector<std::string>{"/updates/data.bin"});
}

TEST_F(WinhttpWorkerTest, FailedTransfersLeaveAnEmptyFileAndNoMessage) {
    const RefusingPort refusing;
    server.setFile("gone.bin", "never sent");
    server.setFault("gone.bin", ServeFault::withStatus(404));
    server.setFile("broken.bin", "never sent");
    server.setFault("broken.bin", ServeFault::withStatus(500));
    server.setFile("silent.bin", "never sent");
    server.setFault("silent.bin", ServeFault::silent());

    struct Case {
        std::string what;
        std::string url;
        long status;  // what the outcome says
    };
    const Case cases[] = {
        {"404", server.baseUrl() + "gone.bin", 404},
        {"500", server.baseUrl() + "broken.bin", 500},
        {"not on the server", server.baseUrl() + "missing.bin", 404},
        {"no server", refusing.baseUrl() + "x.bin", 0},
        {"a server that never answers (stall limit)", server.baseUrl() + "silent.bin", 0},
    };
    for (const Case& c : cases) {
        writeFile("x.part", "old bytes");
        const Transfer transfer = download("x.bin", "x.part", c.url, -1, 2);
        EXPECT_EQ(readFile("x.part"), "") << c.what;
        EXPECT_FALSE(transfer.complete) << c.what;
        EXPECT_EQ(transfer.status, c.status) << c.what;
        EXPECT_NE(transfer.failure, "") << c.what;
        EXPECT_TRUE(transfer.boxes.empty()) << c.what;
        if (c.status == 0) {
            EXPECT_EQ(transfer.failure.find("error "), std::string::npos)
                << c.what << ": the system's words, not a bare number: " << transfer.failure;
        }
    }
    const Transfer refused = download("x.bin", "x.part", refusing.baseUrl() + "x.bin");
    EXPECT_EQ(refused.failure,
              "no response: A connection with the server could not be established (12029)");
}

// The player's own proxy setting carries the request (the update server
// itself cannot be reached), and a proxy that asks for a login the updater
// cannot give is named, with the logins it asked for, in the failure that
// the log gets.
TEST_F(WinhttpWorkerTest, ThePlayersProxyCarriesTheRequestAndOneThatWantsALoginIsNamed) {
    const RefusingPort unreachable;
    const std::string body = noiseBytes(20000, 6);
    server.setFile("data.bin", body);
    server.setFile("locked.bin", "never sent");
    server.setFault("locked.bin", ServeFault::withStatus(407));
    const std::string proxy = "127.0.0.1:" + std::to_string(server.port());
    const WineUserProxy settings(proxy);
    ASSERT_TRUE(settings.set());

    const Transfer through = download("data.bin", "data.part", unreachable.baseUrl() + "data.bin");
    EXPECT_TRUE(through.complete) << through.output;
    EXPECT_TRUE(readFile("data.part") == body) << "the body arrives through the proxy";
    const Transfer locked =
        download("locked.bin", "locked.part", unreachable.baseUrl() + "locked.bin");
    EXPECT_FALSE(locked.complete);
    EXPECT_EQ(locked.status, 407);
    EXPECT_EQ(locked.failure, "HTTP 407: the proxy " + proxy +
                                  " asks for a login (Basic) that the updater cannot give");
    EXPECT_EQ(readFile("locked.part"), "");
    // Both reached the proxy (Windows names the whole URL to a proxy, Wine only the path).
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(requests[0].ends_with("/updates/data.bin")) << requests[0];
    EXPECT_TRUE(requests[1].ends_with("/updates/locked.bin")) << requests[1];
}

TEST_F(WinhttpWorkerTest, AProxyThatIsNotThereIsNamedInTheFailure) {
    const RefusingPort noProxy;
    const std::string proxy = noProxy.baseUrl().substr(7, noProxy.baseUrl().find('/', 7) - 7);
    const WineUserProxy settings(proxy);
    ASSERT_TRUE(settings.set());
    server.setFile("data.bin", "never sent");
    const Transfer transfer = download("data.bin", "data.part");
    EXPECT_FALSE(transfer.complete);
    EXPECT_EQ(transfer.failure,
              "no response: A connection with the server could not be established (12029) "
              "through the proxy " +
                  proxy);
    EXPECT_TRUE(server.requests().empty());
}

// A 206 to a request without Range is a part of some file: nothing stored, and the failure says so.
TEST_F(WinhttpWorkerTest, A206NotAskedForStoresNothingAndFails) {
    const std::string body = noiseBytes(50000, 5);
    server.setFile("x.bin", body);
    for (long long partialBytes : {20LL, 50000LL}) {
        server.setFault("x.bin", ServeFault::partial(partialBytes));
        writeFile("x.part", "old bytes");
        const Transfer transfer = download("x.bin", "x.part");
        EXPECT_EQ(readFile("x.part"), "") << partialBytes;
        EXPECT_FALSE(transfer.complete) << partialBytes;
        EXPECT_EQ(transfer.status, 206) << partialBytes;
        EXPECT_EQ(transfer.failure, "HTTP 206 to a request for the whole file") << partialBytes;
    }
}

TEST_F(WinhttpWorkerTest, BrokenOffTransfersLeaveWhatArrived) {
    const std::string body = noiseBytes(100 * 1024, 2);
    server.setFile("dropped.bin", body);
    server.setFault("dropped.bin", ServeFault::dropAfter(40000));
    server.setFile("stalled.bin", body);
    server.setFault("stalled.bin", ServeFault::stallAfter(30000));
    server.setFile("trickled.bin", body);
    server.setFault("trickled.bin", ServeFault::trickle(100, 200));  // 500 bytes a second

    const Transfer dropped = download("dropped.bin", "dropped.part");
    EXPECT_EQ(readFile("dropped.part"), body.substr(0, 40000));
    EXPECT_FALSE(dropped.complete);
    const Transfer stalled =
        download("stalled.bin", "stalled.part", server.baseUrl() + "stalled.bin", -1, 2);
    EXPECT_EQ(readFile("stalled.part"), body.substr(0, 30000));
    EXPECT_FALSE(stalled.complete);
    // Slower than 1 KiB/s for the stall time: given up long before the end.
    const Transfer trickled =
        download("trickled.bin", "trickled.part", server.baseUrl() + "trickled.bin", -1, 2);
    const std::optional<std::string> bytes = readFile("trickled.part");
    ASSERT_TRUE(bytes.has_value());
    EXPECT_LT(bytes->size(), body.size() / 4);
    EXPECT_EQ(*bytes, body.substr(0, bytes->size()));
    EXPECT_FALSE(trickled.complete);
    EXPECT_NE(trickled.failure.find("slower than 1 KiB/s"), std::string::npos) << trickled.failure;
}

TEST_F(WinhttpWorkerTest, ARedirectIsNotFollowedAndItsBodyIsTheFile) {
    server.setFile("elsewhere.bin", "the real file");
    server.setFault("moved.bin", ServeFault::redirect(server.baseUrl() + "elsewhere.bin",
                                                      "moved, see elsewhere"));
    const Transfer transfer = download("moved.bin", "moved.part");
    EXPECT_EQ(readFile("moved.part"), "moved, see elsewhere");
    EXPECT_EQ(transfer.status, 302);
    EXPECT_FALSE(transfer.complete);
    EXPECT_EQ(server.requests(), std::vector<std::string>{"/updates/moved.bin"});
}

TEST_F(WinhttpWorkerTest, ABodyWithoutContentLengthArrivesWholeWithTheBarAtZero) {
    const std::string body = noiseBytes(80 * 1024, 3);
    server.setFile("open.bin", body);
    server.setFault("open.bin", ServeFault::withoutContentLength());
    const Transfer transfer = download("open.bin", "open.part");
    EXPECT_EQ(readFile("open.part"), body);
    EXPECT_TRUE(transfer.complete) << transfer.output;
    ASSERT_FALSE(transfer.positions.empty());
    for (long long position : transfer.positions) {
        EXPECT_EQ(position, 0);
    }
    for (const std::string& text : transfer.texts) {
        EXPECT_EQ(text, "Updating open.bin - 0%");
    }
}

TEST_F(WinhttpWorkerTest, ABodyPastTheBoundIsCutOffThereAndFails) {
    const std::string body = noiseBytes(50000, 4);
    server.setFile("announced.bin", body);
    server.setFile("open.bin", body);
    server.setFault("open.bin", ServeFault::withoutContentLength());
    server.setFile("exact.bin", body);

    struct Case {
        std::string name;
        long long limitBytes;
        std::size_t keptBytes;
        bool complete;
    };
    const Case cases[] = {
        {"announced.bin", 20000, 0, false},  // refused before any byte is stored
        {"open.bin", 20000, 20000, false},   // cut off at the bound
        {"exact.bin", 50000, 50000, true},   // the bound itself is allowed
    };
    for (const Case& c : cases) {
        const Transfer transfer =
            download(c.name, c.name + ".part", server.baseUrl() + c.name, c.limitBytes);
        EXPECT_EQ(readFile(c.name + ".part"), body.substr(0, c.keptBytes)) << c.name;
        EXPECT_EQ(transfer.complete, c.complete) << c.name << ": " << transfer.output;
        EXPECT_EQ(transfer.limitPassed, !c.complete) << c.name;
    }
}

TEST_F(WinhttpWorkerTest, AFileThatCannotBeCreatedShowsTheMessageAndFetchesNothing) {
    writeFile("busy/inside.dat", "keeps the folder non-empty");
    struct Case {
        std::string path;
        std::string tail;  // what the box says happened
    };
    const Case cases[] = {
        {"busy", " for writing.  A folder of that name is in the way."},
        {"no/such/folder/x.part", FILE_IN_USE_TAIL},  // nothing better to say
    };
    for (const Case& c : cases) {
        const Transfer transfer = download("game.pak", c.path, server.baseUrl() + "game.pak");
        ASSERT_EQ(transfer.boxes.size(), 1u) << c.path << ": " << transfer.output;
        EXPECT_EQ(transfer.boxes[0], "Cannot open the file game.pak" + c.tail + "|Updating Error");
        EXPECT_FALSE(transfer.complete);
        EXPECT_NE(transfer.failure, "") << "the system's words for the log";
    }
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(readFile("busy/inside.dat"), "keeps the folder non-empty");
}

// https through WinHTTP checks the server's certificate against the system's
// store, always: a certificate from a CA the system does not know is refused
// before a byte of the body is stored.
TEST_F(WinhttpWorkerTest, AnHttpsServerWhoseCertificateCannotBeVerifiedIsRefused) {
    if (NginxServer::program().empty() || !runCommand("command -v openssl >/dev/null")) {
        GTEST_SKIP() << "nginx or openssl is not installed (scripts/deps test)";
    }
    const std::string root = folder.path();
    writeFile("server/updates/data.bin", "never stored");
    writeFile("server.ext",
              "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
              "extendedKeyUsage=serverAuth\n");
    ASSERT_TRUE(runCommand(
        "cd '" + root +
        "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
        "-keyout ca.key -out ca.pem -days 2 -subj '/CN=Ravelkin test CA' "
        "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign "
        "2>openssl.err && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
        "-keyout server.key -out server.csr -subj '/CN=127.0.0.1' 2>>openssl.err && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
        "-extfile server.ext -out server.pem 2>>openssl.err"));
    NginxServer nginx(root + "/server", root + "/nginx",
                      NginxTls{root + "/server.pem", root + "/server.key"});
    ASSERT_TRUE(nginx.start()) << nginx.why();

    writeFile("data.part", "old bytes");
    const Transfer transfer = download("data.bin", "data.part", nginx.baseUrl() + "data.bin");
    EXPECT_EQ(readFile("data.part"), "");
    EXPECT_FALSE(transfer.complete);
    EXPECT_EQ(transfer.status, 0) << "no response may be read over an unverified connection";
    // Refused at the secure channel: ERROR_WINHTTP_SECURE_FAILURE on Windows;
    // Wine reports its failed certificate check (12045, an unknown CA) as
    // ERROR_WINHTTP_SECURE_CHANNEL_ERROR.
    EXPECT_TRUE(transfer.failure.find("(12175)") != std::string::npos ||
                transfer.failure.find("(12157)") != std::string::npos)
        << transfer.failure;
    EXPECT_TRUE(transfer.boxes.empty());
}

}  // namespace
