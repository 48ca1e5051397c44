// Links and other names planted in the game folder: the update run never writes through them.
// Each case plants one thing at one of the updater's own names (or in place of a game file, or
// of a folder on an entry's way), runs a real update against the test server, and checks that
// the file outside is unchanged byte for byte and the game files are regular files holding the
// new bytes.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/fixed_log.h"
#include "support/packed_file.h"
#include "support/served_folder.h"
#include "support/temp_folder.h"
#include "support/test_http_server.h"
#include "update/update_run.h"

namespace fs = std::filesystem;

namespace {

// Big enough that its transfer keeps a validator beside its part (1 MiB and more).
constexpr std::size_t BIG_BYTES = 2 * 1024 * 1024 + 7;
const std::string BIG = "vlinked.pak";
const std::string NEXT = "next.pak";
const std::string OUTSIDE_BYTES = noiseBytes(156000, 90);

std::string removed(const char* kind, const std::string& name) {
    return std::string("Removed a planted ") + kind + ": " + name;
}

// Every link left in the game folder, as relative paths.
std::vector<std::string> linksIn(const std::string& folder) {
    std::vector<std::string> links;
    for (const auto& item : fs::recursive_directory_iterator(folder)) {
        if (item.is_symlink()) {
            links.push_back(fs::relative(item.path(), folder).string());
        }
    }
    return links;
}

bool isRegularOfOneName(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && status.st_nlink == 1;
}

class PlantedLinksTest : public ServedUpdateTest {
  protected:
    void SetUp() override {
        ServedUpdateTest::SetUp();
        server.setRangeSupport(RangeSupport::full());
        big = packFile(BIG, noiseBytes(BIG_BYTES, 91));
        next = packFile(NEXT, noiseBytes(300000, 92));
        publish(big);
        publish(next);
        setManifest({big.line, next.line});
    }
    // A fresh game folder with the old files, and the outside file as it was.
    void startCase() {
        for (const auto& item : fs::directory_iterator(".")) {
            fs::remove_all(item.path());  // a link goes, never what it leads to
        }
        writeFile(BIG, "the old big file");
        writeFile(NEXT, "the old next file");
        writeFile(victim, OUTSIDE_BYTES);
    }
    void expectNothingWrittenThrough() {
        EXPECT_TRUE(readFile(victim) == OUTSIDE_BYTES) << "the file outside changed";
        EXPECT_TRUE(isRegularOfOneName(victim));
        EXPECT_EQ(listFiles(outside.path()), std::vector<std::string>{"victim.bin"});
        for (const PackedFile* file : {&big, &next}) {
            EXPECT_TRUE(isRegularOfOneName(file->name)) << file->name;
            EXPECT_TRUE(readFile(file->name) == file->plain) << file->name;
        }
        EXPECT_EQ(linksIn("."), std::vector<std::string>{});
    }

    TempFolder outside{TempFolder::STAY_OUT};
    const std::string victim = outside.file("victim.bin");
    PackedFile big;
    PackedFile next;
};

TEST_F(PlantedLinksTest, NothingPlantedAtTheUpdatersOwnNamesIsWrittenThrough) {
    const std::string tag = TestHttpServer::entityTagOf(big.compressed);
    const auto symlinkTo = [](const std::string& target, const std::string& name) {
        fs::create_symlink(target, name);
    };
    struct Case {
        const char* what;
        std::function<void()> plant;
        std::vector<std::string> log;
    };
    const std::vector<Case> cases = {
        {"the part a link, its validator the server's ETag",
         [&] {
             symlinkTo(victim, BIG + ".rvk-download");
             writeFile(BIG + ".rvk-validator", tag);
         },
         {removed("link", BIG + ".rvk-download")}},
        {"the part a link, its validator stale",
         [&] {
             symlinkTo(victim, BIG + ".rvk-download");
             writeFile(BIG + ".rvk-validator", "\"stale\"");
         },
         {removed("link", BIG + ".rvk-download")}},
        {"the part a link to nothing yet",
         [&] { symlinkTo(outside.file("made.bin"), BIG + ".rvk-download"); },
         {removed("link", BIG + ".rvk-download")}},
        {"the validator a link alone",
         [&] { symlinkTo(victim, BIG + ".rvk-validator"); },
         {removed("link", BIG + ".rvk-validator")}},
        {"the part a hard link, its validator the server's ETag",
         [&] {
             fs::create_hard_link(victim, BIG + ".rvk-download");
             writeFile(BIG + ".rvk-validator", tag);
         },
         {removed("hard link", BIG + ".rvk-download")}},
        {"the validator a hard link",
         [&] { fs::create_hard_link(victim, BIG + ".rvk-validator"); },
         {removed("hard link", BIG + ".rvk-validator")}},
        {"the part a FIFO",
         [&] { ASSERT_EQ(::mkfifo((BIG + ".rvk-download").c_str(), 0644), 0); },
         {removed("special file", BIG + ".rvk-download")}},
        {"temp a link", [&] { symlinkTo(victim, "temp"); }, {removed("link", "temp")}},
        {"the spent download a link",
         [&] { symlinkTo(victim, "temp.rvk-download"); },
         {removed("link", "temp.rvk-download")}},
        {"the manifest a link",
         [&] { symlinkTo(victim, "update.dat"); },
         {removed("link", "update.dat")}},
        {"the lock a link",
         [&] { symlinkTo(victim, "update.lock"); },
         {removed("link", "update.lock")}},
        {"the game file a link: replaced, not written through",
         [&] {
             fs::remove(BIG);
             symlinkTo(victim, BIG);
         },
         {}},
        {"the game file a hard link",
         [&] {
             fs::remove(BIG);
             fs::create_hard_link(victim, BIG);
         },
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        startCase();
        c.plant();
        runUpdate(nullptr);
        EXPECT_TRUE(dialog.messageBoxes().empty());
        EXPECT_EQ(fixedLogEntries(), c.log);
        expectNothingWrittenThrough();
        EXPECT_FALSE(fs::exists(outside.file("made.bin")));
    }
}

// The day's log a link: the run would append every entry wherever it leads.
TEST_F(PlantedLinksTest, ALinkAtTheDaysLogIsReplacedByANewLog) {
    for (const bool hard : {false, true}) {
        SCOPED_TRACE(hard ? "a hard link" : "a link");
        startCase();
        if (hard) {
            fs::create_hard_link(victim, FIXED_LOG_NAME);
        } else {
            fs::create_symlink(victim, FIXED_LOG_NAME);
        }
        setManifest({big.line, next.line, "gone.pak,10,5,1"});  // a 404: one entry logged
        runUpdate(nullptr);
        expectNothingWrittenThrough();
        EXPECT_TRUE(isRegularOfOneName(FIXED_LOG_NAME));
        EXPECT_EQ(fixedLogEntries(),
                  (std::vector<std::string>{
                      removed(hard ? "hard link" : "link", FIXED_LOG_NAME),
                      "Invalid Pre-Decompression Size:  Error updating gone.pak",
                      "Invalid Compressed Data:  Error updating gone.pak",
                      "Invalid Post-Decompression Size:  Error updating gone.pak"}));
    }
}

// What is removed for an entry is a line about it: the run's bound on them
// holds whatever the game folder holds. Each of 300 entries that are not on
// the server (three lines each) has a hard link planted at its scratch name.
TEST_F(PlantedLinksTest, RemovalsForEntriesCountTowardTheLogsBound) {
    startCase();
    std::vector<std::string> lines;
    for (int i = 0; i < 300; ++i) {
        const std::string name = "gone" + std::to_string(i) + ".pak";
        lines.push_back(name + ",10,5,1");
        fs::create_hard_link(victim, name + ".rvk-download");
    }
    setManifest(lines);
    runUpdate(nullptr);
    const std::vector<std::string> entries = fixedLogEntries();
    ASSERT_EQ(entries.size(), 1001u);
    EXPECT_EQ(entries[0], removed("hard link", "gone0.pak.rvk-download"));
    EXPECT_EQ(entries.back(), "Further errors of this run are not logged");
    EXPECT_TRUE(readFile(victim) == OUTSIDE_BYTES);
    EXPECT_TRUE(isRegularOfOneName(victim));
}

// "a/b/file": "a" a link to a folder outside. The player's own link is
// followed (a "data" folder on another disk); one another user made is not.
TEST_F(PlantedLinksTest, AFolderLinkOfAnotherUserOnTheWayIsRefused) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "a link of another user takes root to make";
    }
    PackedFile deep = packFile("a/b/deep.pak", "deep new bytes");
    publish(deep);
    setManifest({deep.line, next.line});
    startCase();
    fs::create_directories(outside.file("b"));
    writeFile(outside.file("b/deep.pak"), "outside, old");
    fs::create_symlink(outside.path(), "a");
    if (::lchown("a", 65534, 65534) != 0) {
        GTEST_SKIP() << "no user 65534 to give the link to";
    }

    runUpdate(nullptr);
    EXPECT_EQ(fixedLogEntries(),
              std::vector<std::string>{
                  "Refused file name (folder link of another user):  Error updating a/b/deep.pak"});
    EXPECT_EQ(readFile(outside.file("b/deep.pak")), "outside, old");
    EXPECT_TRUE(readFile(victim) == OUTSIDE_BYTES);
    EXPECT_EQ(listFiles(outside.path()), (std::vector<std::string>{"b/deep.pak", "victim.bin"}));
    EXPECT_TRUE(readFile(NEXT) == next.plain);

    // The same link made by the player: followed, as a folder on another disk is.
    fs::remove("a");
    fs::create_symlink(outside.path(), "a");
    std::remove(FIXED_LOG_NAME.c_str());
    runUpdate(nullptr);
    EXPECT_EQ(fixedLogEntries(), std::vector<std::string>{});
    EXPECT_EQ(readFile(outside.file("b/deep.pak")), "deep new bytes");
}

}  // namespace
