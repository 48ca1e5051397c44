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
#include "formats/utc_time.h"
#include "log/daily_log.h"
#include "publish/signing.h"
#include "support/fixed_log.h"
#include "support/packed_file.h"
#include "support/temp_folder.h"
#include "support/test_http_server.h"
#include "update/signed_release_cases.h"
#include "update/update_run.h"
#include "window/dialog.h"
#include "window/dialog_recording.h"

namespace {

class SignedUpdateTest : public ::testing::Test, public SignedReleaseRunner {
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

    TestHttpServer& updateServer() override { return server; }
    void run() override {
        dialog.clear();
        server.clearRequests();
        runUpdate(nullptr);
        EXPECT_TRUE(dialog.ended());
        EXPECT_TRUE(dialog.messageBoxes().empty());
    }
    std::vector<std::string> logEntries() override { return fixedLogEntries(); }
    void clearLog() override { std::filesystem::remove(FIXED_LOG_NAME); }
    std::vector<std::string> gameFiles() override { return listFiles(); }

    TempFolder game;  // the working directory: the game folder
    TestHttpServer server;
    RecordingDialog dialog;
    BuildSettings saved;
};

// The cases the Windows program meets under Wine too.
class SignedReleaseContract : public SignedUpdateTest,
                              public ::testing::WithParamInterface<SignedReleaseCase> {};

TEST_P(SignedReleaseContract, Holds) {
    GetParam().check(*this);
}

INSTANTIATE_TEST_SUITE_P(Signed, SignedReleaseContract, ::testing::ValuesIn(SIGNED_RELEASE_CASES),
                         signedReleaseCaseName);

}  // namespace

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
    const SignedRelease expired = sign({signedLine(a)}, 20, secret, past);
    SignedRelease pushedOn = expired;  // the mirror moves the expiry a year on
    pushedOn.signature = edited(expired.signature, formatUtcTime(past).substr(0, 4),
                                std::to_string(std::stoi(formatUtcTime(past).substr(0, 4)) + 1));
    SignedRelease cutOff = expired;  // the mirror drops the expiry altogether
    cutOff.signature =
        edited(edited(expired.signature, "expires " + formatUtcTime(past) + "\n", ""),
               "signature 2", "signature 1");

    struct Case {
        const char* what;
        SignedRelease release;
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
