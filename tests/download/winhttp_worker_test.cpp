// What only the Windows download worker (WinHTTP) has, under Wine against the test servers: the
// player's proxy, the system's words for a failure, the system's certificate store. The contract
// it shares with the libcurl worker is download_worker_test.cpp's, which the Windows build runs.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/wine_fixture.h"
#include "e2e/nginx_server.h"
#include "support/packed_file.h"
#include "support/temp_folder.h"
#include "support/test_http_server.h"

namespace {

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

class WinhttpWorkerTest : public WineTest {
  protected:
    WinhttpWorkerTest() : WineTest({probePath()}) {}

    static std::string probePath() {
        return windowsBuildPath("tests/download/win32/worker_probe.exe");
    }

    // One transfer by the Windows worker in this folder, as the run hands it over.
    Transfer download(const std::string& name, const std::string& downloadPath,
                      const std::string& url, long long limitBytes = -1, long stallSeconds = 60) {
        auto probe = runWindows({probePath(), url, name, downloadPath, std::to_string(limitBytes),
                                 std::to_string(stallSeconds)});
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
};

// WinHTTP's own words for what failed, for the log: the system's text and
// code, never a bare number, and a stall named as the speed floor it broke.
TEST_F(WinhttpWorkerTest, FailuresAreNamedInTheSystemsWords) {
    const RefusingPort refusing;
    const std::string body = noiseBytes(100 * 1024, 2);
    server.setFile("silent.bin", "never sent");
    server.setFault("silent.bin", ServeFault::silent());
    server.setFile("trickled.bin", body);
    server.setFault("trickled.bin", ServeFault::trickle(100, 200));  // 500 bytes a second

    struct Case {
        std::string what;
        std::string url;
        std::string failure;  // the whole failure; empty: only its words are checked
        std::string holds;    // what the failure holds
    };
    const Case cases[] = {
        {"no server", refusing.baseUrl() + "x.bin",
         "no response: A connection with the server could not be established (12029)", ""},
        {"a server that never answers", server.baseUrl() + "silent.bin", "", "no response: "},
        {"a server slower than 1 KiB/s", server.baseUrl() + "trickled.bin",
         "slower than 1 KiB/s for 2 s", ""},
    };
    for (const Case& c : cases) {
        const Transfer transfer = download("x.bin", "x.part", c.url, -1, 2);
        EXPECT_FALSE(transfer.complete) << c.what;
        if (!c.failure.empty()) {
            EXPECT_EQ(transfer.failure, c.failure) << c.what;
        }
        EXPECT_NE(transfer.failure.find(c.holds), std::string::npos) << c.what;
        EXPECT_EQ(transfer.failure.find("error "), std::string::npos)
            << c.what << ": the system's words, not a bare number: " << transfer.failure;
    }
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
