// The signed publisher and the signed updater together: what ravelkin-publish --sign writes is
// what a build with the public key accepts, and an older signed tree served again is refused.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <optional>

#include "base/build_settings.h"
#include "formats/manifest_signature.h"
#include "formats/utc_time.h"
#include "publish/resign.h"
#include "publish/signed_publish.h"
#include "support/temp_folder.h"
#include "support/test_http_server.h"
#include "update/update_run.h"
#include "window/dialog_recording.h"

namespace fs = std::filesystem;

namespace {

using Tree = std::map<std::string, std::string>;

// Each test gets a fresh key pair, a server for root/server and an empty game folder. publish()
// signs a release into the served folder and runUpdater() runs one update against it; game() and
// log() then show what the run installed and what it reported.
class SignedPublishTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root = folder.path();
        std::string publicHex, error;
        ASSERT_TRUE(generateKeyFile(root + "/studio.key", publicHex, error)) << error;
        ASSERT_TRUE(loadSecretKey(root + "/studio.key", key, error)) << error;
        // Copied before the first change, because the settings are global to the process and
        // TearDown puts them back.
        saved = buildSettings();
        buildSettings().baseUrl = server.baseUrl();
        // Makes the updater a signed build: it checks manifests against the key made above.
        buildSettings().publicKeyHex = publicHex;
        server.serveFolder(root + "/server");
        fs::create_directories(root + "/game");
    }
    void TearDown() override {
        setMessageBoxHost(nullptr);
        dialogWindow = nullptr;
        buildSettings() = saved;
    }

    std::uint64_t publish(const std::string& release,
                          std::optional<std::int64_t> expiresAt = std::nullopt) {
        PublishOptions options;
        options.releaseDir = root + "/" + release;
        options.outDir = root + "/server";
        std::uint64_t sequence = 0;
        // Has to come before publishRelease, as it sets the options up for signing. The sequence
        // is returned only after the publish has run.
        makePublishSigned(options, key, std::nullopt, sequence, expiresAt);
        PublishSummary summary;
        std::vector<std::string> errors;
        EXPECT_TRUE(publishRelease(options, summary, errors)) << ::testing::PrintToString(errors);
        return sequence;
    }

    void runUpdater() {
        RecordingDialog dialog;
        dialogWindow = &dialog;
        setMessageBoxHost(&dialog);
        fs::current_path(root + "/game");
        runUpdate(nullptr);
        fs::current_path(root);
        // The dialog is about to go out of scope, so neither global may keep pointing at it.
        setMessageBoxHost(nullptr);
        dialogWindow = nullptr;
        EXPECT_TRUE(dialog.ended());
    }

    // The game files, without the updater's own.
    Tree game() {
        Tree tree = readTree(root + "/game");
        // Erasing a name that is not there does nothing, so this also works after a refused run
        // that wrote only some of these files.
        for (const char* own : {"update.dat", "update.dat.sig", "update.seq", "update.rvk-state"}) {
            tree.erase(own);
        }
        std::erase_if(tree, [](const auto& item) { return item.first.ends_with(".log"); });
        return tree;
    }
    // Joins the logs found in the game folder. With no log the result is empty, so a comparison
    // with "" means that nothing was logged.
    std::string log() {
        std::string text;
        for (const std::string& name : listFiles(root + "/game")) {
            if (name.ends_with(".log")) {
                text += readFile(root + "/game/" + name).value_or("");
            }
        }
        return text;
    }

    TempFolder folder;
    std::string root;
    // The secret half, used to publish and to re-sign; the updater gets only the public half.
    SecretKey key;
    TestHttpServer server;
    BuildSettings saved;
};

}  // namespace

TEST_F(SignedPublishTest, SignedReleasesUpdateAndAnOldTreeCannotComeBack) {
    // From v1 to v2 one file changes, one stays the same and one is added.
    writeFile("v1/zorbin.exe", "game one");
    writeFile("v1/data/map.pak", std::string(50000, 'm'));
    writeFile("v2/zorbin.exe", "game two");
    writeFile("v2/data/map.pak", std::string(50000, 'm'));
    writeFile("v2/data/new.pak", "added in two");

    const std::uint64_t first = publish("v1");
    const std::string manifest = readFile("server/update.dat").value_or("");
    EXPECT_NE(manifest.find("zorbin.exe,"), std::string::npos);
    // Visits each newline; the ++at steps past the one just found, or find would return it again.
    for (std::size_t at = 0; (at = manifest.find('\n', at)) != std::string::npos; ++at) {
        // every line ends in ",<64 hex>"
        EXPECT_GE(at, 65u);
        // The 64 digits fill at-64 to at-1, so the comma is at at-65. For a line "a,<64 hex>" at
        // the start of the file the newline is at 66 and the comma at 1.
        EXPECT_EQ(manifest[at - 65], ',') << manifest;
    }
    // Copied now, because the second publish writes into the same server folder.
    fs::copy("server", "server-v1", fs::copy_options::recursive);
    runUpdater();
    EXPECT_EQ(game(), readTree(root + "/v1"));
    // The accepted sequence is stored as decimal digits and a newline; a sequence of 7 would be
    // "7\n".
    EXPECT_EQ(readFile("game/update.seq"), std::to_string(first) + "\n");

    const std::uint64_t second = publish("v2");
    EXPECT_GT(second, first);
    runUpdater();
    EXPECT_EQ(game(), readTree(root + "/v2"));
    // Nothing logged by the first two runs, so the refusal found below can only come from the
    // third.
    EXPECT_EQ(log(), "");

    // The whole first tree served again, signature and all.
    server.serveFolder(root + "/server-v1");
    runUpdater();
    // The old tree is correctly signed, so the signature alone would let it in; the lower sequence
    // is what gets it refused. Both the game and the stored sequence must stay at the second
    // release.
    EXPECT_EQ(game(), readTree(root + "/v2"));
    EXPECT_NE(log().find("Manifest rollback refused"), std::string::npos) << log();
    EXPECT_EQ(readFile("game/update.seq"), std::to_string(second) + "\n");
}

TEST_F(SignedPublishTest, AnUnsignedTreeIsRefusedBySignedBuilds) {
    writeFile("v1/zorbin.exe", "game one");
    // These options do not go through makePublishSigned, so the release is published without a
    // signature.
    PublishOptions options;
    options.releaseDir = root + "/v1";
    options.outDir = root + "/server";
    PublishSummary summary;
    std::vector<std::string> errors;
    ASSERT_TRUE(publishRelease(options, summary, errors));
    runUpdater();
    // The game folder was empty before the run, so an empty tree means that nothing was installed.
    EXPECT_EQ(game(), Tree{});
    EXPECT_NE(log().find("Invalid manifest signature"), std::string::npos) << log();
}

// The studio's daily job: a release published to expire at once is refused as a frozen
// mirror's would be, then the same tree re-signed is taken with a higher sequence.
TEST_F(SignedPublishTest, AnExpiredReleaseWaitsForItsResign) {
    writeFile("v1/zorbin.exe", "game one");
    writeFile("v1/data/map.pak", std::string(50000, 'm'));
    // Kept in a variable because the log has to name this same moment.
    const std::int64_t expiresAt = expiryAfterDays(std::time(nullptr), 0);
    const std::uint64_t published = publish("v1", expiresAt);
    runUpdater();
    EXPECT_EQ(game(), Tree{});
    const std::string expired = "Manifest expired on " + formatUtcTime(expiresAt);
    const std::size_t at = log().find(expired);
    EXPECT_NE(at, std::string::npos) << log();
    // The search goes on one character after the first hit, so any second mention of an expiry
    // would be found.
    EXPECT_EQ(log().find("Manifest expired", at + 1), std::string::npos) << "logged once";
    EXPECT_FALSE(fs::exists("game/update.seq")) << "an expired manifest raises no floor";

    ManifestSignature resigned;
    std::string error;
    // Works on the served folder itself: only the signing is renewed, now valid for seven days,
    // and the release is not published again.
    ASSERT_TRUE(resignRelease(root + "/server", key, expiryAfterDays(std::time(nullptr), 7),
                              resigned, error))
        << error;
    EXPECT_GT(resigned.sequence, published);
    // Also removes the log of the refused run; otherwise the check for an empty log below would
    // find the old expiry message.
    fs::remove_all("game");
    fs::create_directories("game");
    runUpdater();
    EXPECT_EQ(game(), readTree(root + "/v1"));
    EXPECT_EQ(log(), "");
    // The stored value is the re-signed sequence, not the one from the first publish.
    EXPECT_EQ(readFile("game/update.seq"), std::to_string(resigned.sequence) + "\n");
}
