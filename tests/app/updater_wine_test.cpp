// The Windows updater (.exe) under Wine in Xvfb, against the test server: the dialog, closing it,
// the start of the game, and what the run leaves on disk.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "app/window_probe.h"
#include "app/wine_fixture.h"
#include "support/test_deadline.h"
#include "support/unwritable_folder.h"

namespace {

constexpr const char* CAPTION = "Ravelkin Updater";
constexpr const char* BOX_CAPTION = "Updating Error";
constexpr unsigned WINDOW_TIMEOUT_MS = 30000;
constexpr int SCREEN_WIDTH = 1024;
constexpr int SCREEN_HEIGHT = 768;
constexpr const char* STALL_SECONDS = "3";

// "key value..." lines of dialog_probe.exe.
using ProbeReport = std::map<std::string, std::string>;

std::vector<int> numbers(const std::string& text) {
    std::istringstream in(text);
    std::vector<int> values;
    int value = 0;
    while (in >> value) {
        values.push_back(value);
    }
    return values;
}

class UpdaterWineTest : public WineGameTest {
  protected:
    UpdaterWineTest() : WineGameTest({"file_holder.exe", "dialog_probe.exe"}) {
        updaterEnvironment["RAVELKIN_TEST_STALL_SECONDS"] = STALL_SECONDS;
    }

    void SetUp() override {
        WineGameTest::SetUp();
        if (!IsSkipped() && !HasFatalFailure()) {
            ::setenv("DISPLAY", display().name().c_str(), 1);  // for the X tools
        }
    }

    // What dialog_probe.exe sees of the updater dialog (after sending it
    // WM_COMMAND with wParam, when given); empty when there is none.
    ProbeReport probe(const std::string& wParam = "") const {
        std::vector<std::string> argv{windowsHelperPath("dialog_probe.exe"), CAPTION};
        if (!wParam.empty()) {
            argv.push_back(wParam);
        }
        auto child = runWindows(argv);
        ProbeReport report;
        if (child->wait(30000) != 0) {
            return report;
        }
        std::istringstream lines(child->output());
        std::string line;
        while (std::getline(lines, line)) {
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            const std::size_t space = line.find(' ');
            if (space != std::string::npos) {
                report[line.substr(0, space)] = line.substr(space + 1);
            }
        }
        return report;
    }

    // Everything the daily logs in the game folder hold.
    static std::string dayLog() {
        std::string log;
        for (const std::string& name : listFiles()) {
            if (name.ends_with(".log")) {
                log += readFile(name).value_or("");
            }
        }
        return log;
    }

    // The text of the "Updating Error" box now shown.
    std::string boxText() const {
        auto child = runWindows({windowsHelperPath("dialog_probe.exe"), BOX_CAPTION});
        if (child->wait(30000) != 0) {
            return {};
        }
        std::istringstream lines(child->output());
        std::string line;
        const std::string key = "control65535_text ";
        while (std::getline(lines, line)) {
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            if (line.rfind(key, 0) == 0) {
                return line.substr(key.size());
            }
        }
        return {};
    }

    void waitForShare(const PackedFile& file, double share) {
        const auto bytes = static_cast<long long>(file.compressed.size() * share);
        ASSERT_TRUE(game.server.waitForBodyBytes(file.name, bytes, 60000));
    }
};

TEST_F(UpdaterWineTest, ShowsItsDialogCentredAndABarThatMovesThenStartsTheGame) {
    const PackedFile big = packFile("data/big.pak", noiseBytes(600000, 1));
    game.publish({big});
    game.slowDown(big, 8);
    auto updater = startUpdater();

    const std::string id = waitForWindow(CAPTION, WINDOW_TIMEOUT_MS);
    ASSERT_FALSE(id.empty()) << updater->output();
    const ProbeReport report = probe();
    ASSERT_FALSE(report.empty()) << "dialog_probe found no dialog";

    // The client area is the template's 164 x 46 dialog units in the font
    // that "MS Shell Dlg" 8 pt gives here.
    EXPECT_EQ(report.at("client"), report.at("font_units")) << "font " << report.at("font_face");
    const std::vector<int> client = numbers(report.at("client"));
    ASSERT_EQ(client.size(), 2u);
    EXPECT_GT(client[0], 164);
    EXPECT_GT(client[1], 46);
    // Centred on the screen, and the X window is that Windows window.
    const std::vector<int> window = numbers(report.at("window"));
    ASSERT_EQ(window.size(), 4u);
    EXPECT_EQ(report.at("work_area"), "0 0 1024 768");
    EXPECT_NEAR(window[0] + window[2] / 2.0, SCREEN_WIDTH / 2.0, 1.0);
    EXPECT_NEAR(window[1] + window[3] / 2.0, SCREEN_HEIGHT / 2.0, 1.0);
    const std::optional<WindowGeometry> geometry = windowGeometry(id);
    ASSERT_TRUE(geometry);
    EXPECT_EQ(std::vector<int>({geometry->x, geometry->y, geometry->width, geometry->height}),
              window);
    // The template's styles (the window manager adds a few of its own).
    const std::vector<std::string> styles = [&] {
        std::istringstream in(report.at("style"));
        std::string style, extended;
        in >> style >> extended;
        return std::vector<std::string>{style, extended};
    }();
    EXPECT_EQ(std::stoul(styles[0], nullptr, 16) & 0x90C808C4u, 0x90C808C4u) << styles[0];
    EXPECT_EQ(std::stoul(styles[1], nullptr, 16) & 0x101u, 0x101u) << styles[1];
    EXPECT_EQ(report.at("control1_class"), "msctls_progress32");
    EXPECT_EQ(report.at("control2_class"), "Static");

    waitForShare(big, 0.2);
    const std::optional<Image> early = captureWindow(id);
    waitForShare(big, 0.7);
    const std::optional<Image> later = captureWindow(id);
    ASSERT_TRUE(early && later);
    const int earlyFill = barFillPixels(*early);
    const int laterFill = barFillPixels(*later);
    EXPECT_GT(earlyFill, 10);
    EXPECT_GT(laterFill, earlyFill + 40) << "the bar did not move";
    if (const char* path = std::getenv("RAVELKIN_SCREENSHOT")) {
        later->writePng(path);  // how docs/updater-window-windows.png is made
    }

    EXPECT_EQ(updater->wait(EXIT_TIMEOUT_MS), 0) << updater->output();
    EXPECT_TRUE(game.gameStarted());
    EXPECT_EQ(readFile(big.name), big.plain);
    EXPECT_TRUE(waitForNoWindow(CAPTION, 5000));
}

struct CloseWay {
    const char* name;
    const char* key;  // xdotool key; nullptr: the caption's close button
};

void PrintTo(const CloseWay& way, std::ostream* out) {
    *out << way.name;
}

class UpdaterWineCloseTest : public UpdaterWineTest,
                             public ::testing::WithParamInterface<CloseWay> {};

TEST_P(UpdaterWineCloseTest, EndsTheUpdateAtOnceAndStartsTheGame) {
    const PackedFile big = packFile("big.pak", noiseBytes(400000, 2));
    writeFile(big.name, "the old file");
    game.publish({big});
    game.slowDown(big, 60);
    auto updater = startUpdater();

    const std::string id = waitForWindow(CAPTION, WINDOW_TIMEOUT_MS);
    ASSERT_FALSE(id.empty()) << updater->output();
    waitForShare(big, 0.02);
    if (GetParam().key != nullptr) {
        ASSERT_TRUE(pressKey(id, GetParam().key));
    } else {
        // Wine draws the frame itself: the close button is the square at the
        // right end of the caption, between the frame and the client area.
        const ProbeReport report = probe();
        ASSERT_FALSE(report.empty());
        const std::vector<int> window = numbers(report.at("window"));
        const std::vector<int> client = numbers(report.at("client"));
        const int frame = (window[2] - client[0]) / 2;
        const int caption = window[3] - client[1] - 2 * frame;
        ASSERT_TRUE(clickAt(id, window[2] - frame - caption / 2 - 1, frame + caption / 2));
    }

    // Far sooner than the 60 seconds the transfer would take.
    EXPECT_EQ(updater->wait(15000), 0) << updater->output();
    EXPECT_TRUE(game.gameStarted());
    EXPECT_EQ(readFile(big.name), "the old file");
}

// Only the whole wParam IDOK or IDCANCEL ends the dialog: the same id with a
// notification code in the high word (a control's message) does not.
TEST_F(UpdaterWineTest, ACommandWithANotificationCodeLeavesTheDialogOpen) {
    const PackedFile big = packFile("big.pak", noiseBytes(400000, 7));
    writeFile(big.name, "the old file");
    game.publish({big});
    game.slowDown(big, 60);
    auto updater = startUpdater();
    ASSERT_FALSE(waitForWindow(CAPTION, WINDOW_TIMEOUT_MS).empty()) << updater->output();

    for (const char* wParam : {"10001", "10002", "3"}) {  // (1, 1), (2, 1) and id 3
        EXPECT_FALSE(probe(wParam).empty()) << wParam;
    }
    EXPECT_FALSE(updater->wait(1000).has_value()) << "still running";
    EXPECT_EQ(findWindows(CAPTION).size(), 1u);
    EXPECT_FALSE(readFile(GAME_MARKER));

    EXPECT_FALSE(probe("2").empty());  // IDCANCEL itself ends it
    EXPECT_EQ(updater->wait(15000), 0) << updater->output();
    EXPECT_TRUE(game.gameStarted());
    EXPECT_EQ(readFile(big.name), "the old file");
}

INSTANTIATE_TEST_SUITE_P(Ways, UpdaterWineCloseTest,
                         ::testing::Values(CloseWay{"Escape", "Escape"},
                                           CloseWay{"Enter", "Return"}, CloseWay{"AltF4", "alt+F4"},
                                           CloseWay{"CloseButton", nullptr}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpdaterWineTest, AnUpToDateGameCostsOneRequest) {
    const PackedFile a = packFile("a.pak", noiseBytes(50000, 3));
    const PackedFile b = packFile("data/b.pak", "contents of b");
    writeFile(a.name, a.plain);
    writeFile(b.name, b.plain);
    game.publish({a, b});

    auto updater = startUpdater();
    EXPECT_EQ(updater->wait(EXIT_TIMEOUT_MS), 0) << updater->output();
    EXPECT_TRUE(game.gameStarted());
    EXPECT_EQ(game.server.requests(), std::vector<std::string>{"/updates/update.dat"});
    EXPECT_EQ(readFile(a.name), a.plain);
    EXPECT_EQ(readFile(b.name), b.plain);
}

// The record of the check (file index, volume serial, ChangeTime) under Wine:
// written by a start that found files up to date, and no shield for a file
// changed behind the updater's back, whether its size or only its change time
// tells.
TEST_F(UpdaterWineTest, TheRecordOfTheCheckStillFindsChangedFiles) {
    const PackedFile a = packFile("a.pak", noiseBytes(50000, 3));
    const PackedFile b = packFile("data/b.pak", "contents of b");
    writeFile(a.name, a.plain);
    writeFile(b.name, b.plain);
    game.publish({a, b});
    auto first = startUpdater();
    EXPECT_EQ(first->wait(EXIT_TIMEOUT_MS), 0) << first->output();
    EXPECT_TRUE(std::filesystem::is_regular_file("update.rvk-state"));

    std::string changed = a.plain;
    changed[100] = static_cast<char>(changed[100] ^ 1);
    const auto mtime = std::filesystem::last_write_time(a.name);
    writeFile(a.name, changed);
    std::filesystem::last_write_time(a.name, mtime);  // touch -d: the same size and mtime
    writeFile(b.name, "contents of b, changed");
    game.server.clearRequests();
    auto second = startUpdater();
    EXPECT_EQ(second->wait(EXIT_TIMEOUT_MS), 0) << second->output();
    auto requests = game.server.requests();
    std::sort(requests.begin(), requests.end());
    // a.pak's old copy is there: its piece index is asked for (none is served).
    EXPECT_EQ(requests, (std::vector<std::string>{"/updates/a.pak", "/updates/a.pak.rvk-pieces",
                                                  "/updates/data/b.pak", "/updates/update.dat"}));
    EXPECT_EQ(readFile(a.name), a.plain);
    EXPECT_EQ(readFile(b.name), b.plain);

    game.server.clearRequests();
    auto third = startUpdater();
    EXPECT_EQ(third->wait(EXIT_TIMEOUT_MS), 0) << third->output();
    EXPECT_EQ(game.server.requests(), std::vector<std::string>{"/updates/update.dat"});
    EXPECT_TRUE(std::filesystem::is_regular_file("update.rvk-state"));
}

// A link planted at the record's name, or at its scratch name: the record is
// taken by a file of the updater's own, never written or deleted through the
// link. The first start vouches for nothing (every file was stale) and so
// removes the record; the second writes one.
TEST_F(UpdaterWineTest, ALinkAtTheRecordsNameIsNeverFollowed) {
    namespace fs = std::filesystem;
    const TempFolder outside(TempFolder::STAY_OUT);
    const std::string outsideBytes = "a file of the player's, outside the game";
    outside.write("record", outsideBytes);
    outside.write("scratch", outsideBytes);
    const PackedFile a = packFile("a.pak", noiseBytes(50000, 7));
    game.publish({a});
    fs::create_symlink(outside.file("record"), "update.rvk-state");
    fs::create_symlink(outside.file("scratch"), "update.rvk-state.rvk-download");
    for (int run = 0; run < 2; ++run) {
        auto updater = startUpdater();
        EXPECT_EQ(updater->wait(EXIT_TIMEOUT_MS), 0) << updater->output();
        EXPECT_TRUE(game.gameStarted());
        EXPECT_EQ(readFile(a.name), a.plain);
        for (const char* victim : {"record", "scratch"}) {
            EXPECT_EQ(readFile(outside.file(victim)), outsideBytes) << victim << ", run " << run;
        }
    }
    EXPECT_FALSE(fs::is_symlink("update.rvk-state"));
    EXPECT_TRUE(fs::is_regular_file("update.rvk-state"));
    game.server.clearRequests();
    auto third = startUpdater();
    EXPECT_EQ(third->wait(EXIT_TIMEOUT_MS), 0) << third->output();
    EXPECT_EQ(game.server.requests(), std::vector<std::string>{"/updates/update.dat"});
}

// The folder a run made for a file that did not come is removed again, but
// not when a Linux link to a folder took its place meanwhile: Wine's
// RemoveDirectory removes the folder such a link leads to.
TEST_F(UpdaterWineTest, AFolderSwappedForALinkDuringTheTransferIsNotFollowedAtItsRemoval) {
    namespace fs = std::filesystem;
    const TempFolder outside(TempFolder::STAY_OUT);
    fs::create_directories(outside.file("empty"));
    const PackedFile deep = packFile("made/deep.pak", noiseBytes(50000, 8));
    game.publish({deep});
    game.server.setFault(deep.name, ServeFault::stallAfter(100));
    auto updater = startUpdater();
    ASSERT_TRUE(game.server.waitForBodyBytes(deep.name, 100, EXIT_TIMEOUT_MS));
    ASSERT_TRUE(fs::is_directory("made"));
    fs::rename("made", "made-aside");
    fs::create_directory_symlink(outside.file("empty"), "made");
    game.server.stop();  // the transfer is cut: the file does not come
    EXPECT_EQ(updater->wait(EXIT_TIMEOUT_MS), 0) << updater->output();
    EXPECT_TRUE(game.gameStarted());
    EXPECT_TRUE(fs::is_directory(outside.file("empty"))) << "the folder outside was removed";
}

// Linux links to folders outside, planted at the updater's own names. Wine
// can neither remove such a link nor rename a file over it: its
// RemoveDirectory and delete-on-close remove the folder the link leads to.
// So the link stays, nothing outside goes, and the log claims no removal.
TEST_F(UpdaterWineTest, LinksToFoldersAtTheUpdatersNamesLeaveTheFoldersOutsideAlone) {
    namespace fs = std::filesystem;
    const TempFolder outside(TempFolder::STAY_OUT);
    const std::vector<std::string> names = {"temp.rvk-download", "update.lock", "update.rvk-state",
                                            "a.pak.rvk-validator"};
    for (const std::string& name : names) {
        fs::create_directories(outside.file(name));
        fs::create_directory_symlink(outside.file(name), name);
    }
    const PackedFile a = packFile("a.pak", noiseBytes(50000, 9));
    game.publish({a});
    auto updater = startUpdater();
    EXPECT_EQ(updater->wait(EXIT_TIMEOUT_MS), 0) << updater->output();
    EXPECT_TRUE(game.gameStarted());
    EXPECT_EQ(readFile(a.name), a.plain);
    std::string log;
    for (const std::string& file : listFiles()) {
        if (file.ends_with(".log")) {
            log += readFile(file).value_or("");
        }
    }
    for (const std::string& name : names) {
        EXPECT_TRUE(fs::is_directory(outside.file(name))) << name << ": the folder outside went";
        EXPECT_EQ(log.find("Removed a planted link: " + name), std::string::npos) << log;
    }
}

// A Linux link planted at the day's log, to a file of the player's outside
// the game folder: Wine shows it as that file. The log of the game folder
// must not take in what that file holds.
TEST_F(UpdaterWineTest, ALinkAtTheDaysLogLendsTheLogNothingOfWhatItLeadsTo) {
    const TempFolder outside(TempFolder::STAY_OUT);
    const std::string secret = "a secret of the player's, outside the game";
    outside.write("secret", secret);
    char day[32];
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    std::strftime(day, sizeof day, "%Y-%b-%d.log", &local);
    std::filesystem::create_symlink(outside.file("secret"), day);
    const PackedFile gone = packFile("gone.pak", "not on the server");
    game.publish({gone});
    game.server.removeFile(gone.name);  // a 404: the run logs
    auto updater = startUpdater();
    EXPECT_EQ(updater->wait(EXIT_TIMEOUT_MS), 0) << updater->output();
    EXPECT_TRUE(game.gameStarted());
    EXPECT_EQ(readFile(outside.file("secret")), secret);
    const std::string log = readFile(day).value_or("");
    EXPECT_NE(log.find("gone.pak"), std::string::npos) << log;
    EXPECT_EQ(log.find(secret), std::string::npos) << log;
}

TEST_F(UpdaterWineTest, AStaleFileIsReplacedAndA404KeepsTheOldOne) {
    const PackedFile stale = packFile("data/stale.pak", noiseBytes(200000, 4));
    const PackedFile gone = packFile("gone.pak", "never sent");
    writeFile(stale.name, "an older release");
    writeFile(gone.name, "the old file");
    game.publish({stale, gone});
    game.server.setFault(gone.name, ServeFault::withStatus(404));

    auto updater = startUpdater();
    EXPECT_EQ(updater->wait(EXIT_TIMEOUT_MS), 0) << updater->output();
    EXPECT_TRUE(game.gameStarted());
    EXPECT_EQ(readFile(stale.name), stale.plain);
    EXPECT_EQ(readFile(gone.name), "the old file");
    // Neither the scratch files nor "temp" stay behind; the 404 is in the day's log.
    std::vector<std::string> files = listFiles();
    std::vector<std::string> logs;
    std::erase_if(files, [&](const std::string& name) {
        const bool isLog = name.ends_with(".log");
        if (isLog) {
            logs.push_back(name);
        }
        return isLog;
    });
    EXPECT_EQ(files,
              (std::vector<std::string>{"data/stale.pak", "game-started", "gone.pak",
                                        "ravelkin-updater.exe", "update.dat", "zorbin.exe"}));
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_NE(readFile(logs[0]).value_or("").find("Error updating gone.pak"), std::string::npos);
}

// WinHTTP's waits end a held request, and a body that stops, after the stall
// time; the run then asks the server nothing more and the game starts. (Wine's
// WinHTTP restarts its wait for the headers at each byte: a head dripped a byte
// at a time is not caught there.)
TEST_F(UpdaterWineTest, AStalledServerCostsTheRunOneStall) {
    const PackedFile first = packFile("first.pak", noiseBytes(30000, 71));
    const PackedFile second = packFile("data/second.pak", noiseBytes(20000, 72));
    const PackedFile third = packFile("third.pak", noiseBytes(10000, 73));
    game.publish({first, second, third});
    const std::string line =
        std::string("The update server stopped answering (slower than 1 KiB/s for ") +
        STALL_SECONDS + " s): the rest of this update is left for the next start";
    struct Case {
        const char* what;
        ServeFault fault;
    };
    const Case cases[] = {
        {"held before the answer", ServeFault::silent()},
        {"a body that stops", ServeFault::stallAfter(3000)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const PackedFile* file : {&first, &second, &third}) {
            writeFile(file->name, "the old " + file->name);
        }
        std::filesystem::remove("game-started");
        for (const std::string& name : listFiles()) {
            if (name.ends_with(".log")) {
                std::filesystem::remove(name);
            }
        }
        game.server.clearFaults();
        game.server.setFault(first.name, c.fault);
        game.server.clearRequests();

        auto updater = startUpdater();
        EXPECT_EQ(updater->wait(EXIT_TIMEOUT_MS), 0) << updater->output();
        EXPECT_TRUE(game.gameStarted());
        // The old first.pak has its piece index asked for first.
        EXPECT_EQ(game.server.requests(),
                  (std::vector<std::string>{"/updates/update.dat", "/updates/first.pak.rvk-pieces",
                                            "/updates/first.pak"}));
        std::string log;
        for (const std::string& name : listFiles()) {
            if (name.ends_with(".log")) {
                log += readFile(name).value_or("");
            }
        }
        EXPECT_NE(log.find(line), std::string::npos) << log;
        EXPECT_EQ(log.find(line), log.rfind(line)) << "logged once";
        for (const PackedFile* file : {&first, &second, &third}) {
            EXPECT_EQ(readFile(file->name), "the old " + file->name);
            EXPECT_NE(log.find("Error updating " + file->name), std::string::npos) << log;
        }
    }
}

TEST_F(UpdaterWineTest, AFileHeldOpenByAnotherProcessIsKeptAfterTheFileInUseBox) {
    const PackedFile held = packFile("held.pak", noiseBytes(100000, 5));
    const PackedFile after = packFile("after.pak", "contents of after");
    writeFile(held.name, "the old file");
    game.publish({held, after});
    auto holder = runWindows({windowsHelperPath("file_holder.exe"), held.name});
    ASSERT_TRUE(waitForFile(held.name + ".held", 30000)) << holder->output();

    auto updater = startUpdater();
    const std::string box = waitForWindow(BOX_CAPTION, WINDOW_TIMEOUT_MS);
    ASSERT_FALSE(box.empty()) << updater->output();
    // The run waits in the box; the dialog stays.
    EXPECT_EQ(findWindows(CAPTION).size(), 1u);
    // The system refuses the replacement as "access denied"; the box still says "in use".
    EXPECT_EQ(boxText(),
              "Cannot open the file held.pak for writing.  The file is in use.  Please "
              "close the game first to prevent this problem.");
    ASSERT_TRUE(pressKey(box, "Return"));

    EXPECT_EQ(updater->wait(EXIT_TIMEOUT_MS), 0) << updater->output();
    EXPECT_TRUE(game.gameStarted());
    EXPECT_EQ(readFile(after.name), after.plain) << "the run goes on after the box";
    holder.reset();  // killed: the file is free again
    EXPECT_EQ(readFile(held.name), "the old file");
}

// A folder the player may not write (root cannot write an immutable one):
// the box says so, the log says why, and the game starts.
TEST_F(UpdaterWineTest, AFolderThePlayerCannotWriteIsSaidSoAndTheGameStarts) {
    const PackedFile locked = packFile("locked/a.pak", "the new a, longer than the old one");
    const PackedFile after = packFile("after.pak", "contents of after");
    writeFile(locked.name, "the old a");
    game.publish({locked, after});
    const UnwritableFolder folder("locked");
    if (!folder.locked()) {
        GTEST_SKIP() << "this file system cannot make a folder immutable for root";
    }

    auto updater = startUpdater();
    const std::string box = waitForWindow(BOX_CAPTION, WINDOW_TIMEOUT_MS);
    ASSERT_FALSE(box.empty()) << updater->output();
    EXPECT_EQ(boxText(),
              "Cannot open the file locked/a.pak for writing.  Access to it is denied: "
              "the file or its folder is read-only for you.");
    ASSERT_TRUE(pressKey(box, "Return"));

    EXPECT_EQ(updater->wait(EXIT_TIMEOUT_MS), 0) << updater->output();
    EXPECT_TRUE(game.gameStarted());
    EXPECT_EQ(readFile(locked.name), "the old a");
    EXPECT_EQ(readFile(after.name), after.plain) << "the run goes on after the box";
    const std::string log = dayLog();
    // In the system's words ("Access denied" under Wine, "Access is denied" on Windows).
    EXPECT_NE(log.find("Cannot write the file (Access"), std::string::npos) << log;
    EXPECT_NE(log.find("denied):  Error updating locked/a.pak"), std::string::npos) << log;
}

// The whole game folder out of the player's reach (a game under Program
// Files): the first write is refused with the honest reason, and the game starts.
TEST_F(UpdaterWineTest, AGameFolderThePlayerCannotWriteSaysSoAndTheGameStarts) {
    const PackedFile a = packFile("a.pak", "contents of a");
    writeFile(a.name, "the old a");
    game.publish({a});
    writeFile(GAME_MARKER, "");  // the stand-in can still write a file that is there
    const UnwritableFolder folder(".");
    if (!folder.locked()) {
        GTEST_SKIP() << "this file system cannot make a folder immutable for root";
    }

    auto updater = startUpdater();
    const std::string box = waitForWindow(BOX_CAPTION, WINDOW_TIMEOUT_MS);
    ASSERT_FALSE(box.empty()) << updater->output();
    EXPECT_EQ(boxText(),
              "Cannot open the file update.dat for writing.  Access to it is denied: "
              "the file or its folder is read-only for you.");
    ASSERT_TRUE(pressKey(box, "Return"));
    EXPECT_EQ(updater->wait(EXIT_TIMEOUT_MS), 0) << updater->output();
    const Deadline deadline(30000);
    while (readFile(GAME_MARKER).value_or("").empty() && !deadline.passed()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(readFile(GAME_MARKER), "started\r\n") << "the game started (a text-mode write)";
    EXPECT_EQ(readFile(a.name), "the old a");
}

// The player's own proxy setting is what the updater goes through; one that
// asks for a login the updater cannot give is named in the log, and the game
// starts as it is.
TEST_F(UpdaterWineTest, AProxyThatWantsALoginIsLoggedAndTheGameStarts) {
    const RefusingPort unreachable;  // only the proxy can be reached
    const PackedFile a = packFile("a.pak", "contents of a");
    writeFile(a.name, "the old a");
    game.publish({a});
    game.server.setFault("update.dat", ServeFault::withStatus(407));
    const std::string proxy = "127.0.0.1:" + std::to_string(game.server.port());
    const WineUserProxy settings(proxy);
    ASSERT_TRUE(settings.set());

    auto updater = startUpdater(unreachable.baseUrl());
    EXPECT_EQ(updater->wait(EXIT_TIMEOUT_MS), 0) << updater->output();
    EXPECT_TRUE(game.gameStarted());
    EXPECT_EQ(readFile(a.name), "the old a");
    EXPECT_EQ(game.server.requests().size(), 1u) << "update.dat, through the proxy";
    EXPECT_NE(dayLog().find("Unable to fetch update.dat: HTTP 407: the proxy " + proxy +
                            " asks for a login (Basic) that the updater cannot give"),
              std::string::npos)
        << dayLog();
}

TEST_F(UpdaterWineTest, KilledMidTransferKeepsTheOldFileAndTheNextRunRepairsIt) {
    const PackedFile big = packFile("big.pak", noiseBytes(400000, 6));
    writeFile(big.name, "the old file");
    game.publish({big});
    game.slowDown(big, 30);

    auto first = startUpdater();
    ASSERT_FALSE(waitForWindow(CAPTION, WINDOW_TIMEOUT_MS).empty()) << first->output();
    waitForShare(big, 0.2);
    first->signal(SIGKILL);
    EXPECT_EQ(first->wait(15000), std::nullopt) << "killed, not exited";
    EXPECT_FALSE(readFile(GAME_MARKER));
    EXPECT_EQ(readFile(big.name), "the old file");
    ASSERT_TRUE(waitForNoWindow(CAPTION, 15000));

    game.server.clearFaults();
    auto second = startUpdater();
    EXPECT_EQ(second->wait(EXIT_TIMEOUT_MS), 0) << second->output();
    EXPECT_TRUE(game.gameStarted());
    EXPECT_EQ(readFile(big.name), big.plain);
}

// update.dat's names are UTF-8: with the manifest's UTF-8 code page they reach
// the file system and the dialog as the same characters (Latin, CJK and an
// emoji, in a file and a folder name). A name that is not UTF-8 is refused.
TEST_F(UpdaterWineTest, NamesInEveryScriptAreInstalledAndShownAsTheyAre) {
    const std::string shown =
        "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E/M\xC3\xBCller \xF0\x9F\x8E\xAE.pak";
    const PackedFile big = packFile(shown, noiseBytes(400000, 21));  // "日本語/Müller 🎮.pak"
    const PackedFile latin = packFile(
        "data/Stra\xC3\x9F"
        "e.txt",
        "Latin");                                                            // "Straße"
    const PackedFile emoji = packFile("sfx/\xF0\x9F\x8E\xB5.ogg", "emoji");  // "🎵"
    const PackedFile notUtf8 = packFile("data/M\xFCller.txt", "Latin-1");
    game.publish({big, latin, emoji, notUtf8});
    game.slowDown(big, 8);
    auto updater = startUpdater();

    ASSERT_FALSE(waitForWindow(CAPTION, WINDOW_TIMEOUT_MS).empty()) << updater->output();
    waitForShare(big, 0.2);
    const ProbeReport report = probe();
    ASSERT_FALSE(report.empty()) << "dialog_probe found no dialog";
    EXPECT_EQ(report.at("control2_text").rfind("Updating " + shown + " - ", 0), 0u)
        << report.at("control2_text");

    EXPECT_EQ(updater->wait(EXIT_TIMEOUT_MS), 0) << updater->output();
    EXPECT_TRUE(game.gameStarted());
    // Seen from Linux, where Wine keeps Windows names as UTF-8.
    for (const PackedFile* file : {&big, &latin, &emoji}) {
        EXPECT_EQ(readFile(file->name), file->plain) << file->name;
    }
    std::vector<std::string> files = listFiles();
    std::string log;
    std::erase_if(files, [&](const std::string& name) {
        if (name.ends_with(".log")) {
            log += readFile(name).value_or("");
            return true;
        }
        return false;
    });
    EXPECT_EQ(files, (std::vector<std::string>{"data/Stra\xC3\x9F"
                                               "e.txt",
                                               "game-started", "ravelkin-updater.exe",
                                               "sfx/\xF0\x9F\x8E\xB5.ogg", "update.dat",
                                               "zorbin.exe", shown}));
    EXPECT_NE(
        log.find("Refused file name (name not valid UTF-8):  Error updating data/M\\xFCller.txt"),
        std::string::npos)
        << log;
}

// The publisher's piece index served by the dev server, which answers byte
// ranges: a big file with a changed middle is rebuilt from the old one and
// the changed pieces alone.
TEST_F(UpdaterWineTest, ABigFileIsRebuiltFromTheRangesThatChanged) {
    const std::string oldFile = noiseBytes(10 << 20, 11);
    std::string newFile = oldFile;
    newFile.replace(5 << 20, 256 << 10, noiseBytes(256 << 10, 12));
    const TempFolder tree(TempFolder::STAY_OUT);
    tree.write("release/data/big.pak", newFile);
    auto publish = std::make_unique<ChildProcess>(
        std::vector<std::string>{RAVELKIN_PUBLISH_PATH, tree.file("release"),
                                 tree.file("out/updates"), "--piece-size", "65536", "--quiet"},
        environmentWith({}), ChildStdio::NULL_INPUT_PIPED_ERROR);
    ASSERT_EQ(publish->wait(120000), 0) << publish->output();
    ChildProcess serve({RAVELKIN_SERVE_PATH, tree.file("out/updates"), "--port", "0"},
                       environmentWith({}), ChildStdio::NULL_INPUT_PIPED_OUTPUT);
    ASSERT_TRUE(serve.waitForOutput("/updates/\n", 30000)) << serve.output();
    const std::string banner = serve.output();
    const std::size_t url = banner.find("http://");
    const std::string baseUrl = banner.substr(url, banner.find('\n', url) - url);
    writeFile("data/big.pak", oldFile);

    auto updater = startUpdater(baseUrl);
    EXPECT_EQ(updater->wait(EXIT_TIMEOUT_MS), 0) << updater->output();
    EXPECT_TRUE(game.gameStarted());
    EXPECT_TRUE(readFile("data/big.pak") == newFile) << "the rebuilt file is the new one";

    // One line per request: "GET /updates/data/big.pak 206 BYTES".
    ASSERT_TRUE(serve.waitForOutput(" 206 ", 5000)) << serve.output();
    std::istringstream lines(serve.output());
    std::string line;
    long long rangeBytes = 0;
    bool wholeFetch = false;
    while (std::getline(lines, line)) {
        if (line.find("/updates/data/big.pak 206 ") != std::string::npos) {
            rangeBytes += std::stoll(line.substr(line.rfind(' ') + 1));
        }
        wholeFetch = wholeFetch || line.find("/updates/data/big.pak 200 ") != std::string::npos;
    }
    EXPECT_FALSE(wholeFetch) << serve.output();
    EXPECT_GT(rangeBytes, 256 << 10);
    EXPECT_LT(rangeBytes, 1 << 20) << "far less than the 10 MiB stream";
}

// Links planted in the game folder from the Linux side, as another user of a
// shared folder would make them. Wine follows a Linux link to a file on its
// own and shows it as that file, and its DeleteFile deletes what the link
// leads to: whatever stands at one of the updater's names is replaced by a
// file of its own before it is written or removed. A Linux link to a folder
// shows as a reparse point, and an entry through it is refused.
TEST_F(UpdaterWineTest, LinksPlantedInTheGameFolderAreNeverWrittenThrough) {
    game.server.setRangeSupport(RangeSupport::full());
    const TempFolder outside(TempFolder::STAY_OUT);
    const std::string outsideBytes = noiseBytes(156000, 60);
    const std::vector<std::string> victims = {"resumed", "stale", "validator", "hard",
                                              "game",    "temp",  "log"};
    for (const std::string& victim : victims) {
        outside.write(victim, outsideBytes);
    }
    outside.write("folder/deep.pak", "outside, old");
    namespace fs = std::filesystem;
    const auto big = [](const char* name, unsigned seed) {
        return packFile(name, noiseBytes((3 << 19) + seed, seed));  // 1.5 MiB: a validator is kept
    };
    const PackedFile resumed = big("resumed.pak", 61);
    const PackedFile stale = big("stale.pak", 62);
    const PackedFile validator = big("validator.pak", 63);
    const PackedFile hard = big("hard.pak", 64);
    const PackedFile linkedGame = packFile("game.pak", noiseBytes(40000, 65));
    const PackedFile deep = packFile("folder/deep.pak", "deep, new");
    // Too big to be kept in memory: the worker creates its scratch file.
    const PackedFile dangling = packFile("dangling.pak", noiseBytes(40000, 66));
    const std::vector<PackedFile> files = {resumed,    stale, validator, hard,
                                           linkedGame, deep,  dangling};
    game.publish(files);
    for (const PackedFile* file : {&resumed, &stale, &validator, &hard}) {
        writeFile(file->name, "the old file");
    }
    // The part a link with the server's own validator: continued, so appended to under Wine.
    fs::create_symlink(outside.file("resumed"), "resumed.pak.rvk-download");
    writeFile("resumed.pak.rvk-validator", TestHttpServer::entityTagOf(resumed.compressed));
    fs::create_symlink(outside.file("stale"), "stale.pak.rvk-download");
    writeFile("stale.pak.rvk-validator", "\"stale\"");
    fs::create_symlink(outside.file("validator"), "validator.pak.rvk-validator");
    fs::create_hard_link(outside.file("hard"), "hard.pak.rvk-download");
    writeFile("hard.pak.rvk-validator", TestHttpServer::entityTagOf(hard.compressed));
    fs::create_symlink(outside.file("game"), linkedGame.name);
    fs::create_symlink(outside.file("temp"), "temp");
    fs::create_symlink(outside.path() + "/folder", "folder");
    // Links to nothing: Wine would create what they lead to.
    fs::create_symlink(outside.file("made-by-the-part"), "dangling.pak.rvk-download");
    fs::create_symlink(outside.file("made-by-the-lock"), "update.lock");
    // The day's log, by the date the updater will read (the local date, in English).
    char day[32];
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    std::strftime(day, sizeof day, "%Y-%b-%d.log", &local);
    fs::create_symlink(outside.file("log"), day);

    // Twice: a part that was not this stream's is refused by the check, and
    // fetched whole by the next run.
    for (int run = 0; run < 2; ++run) {
        auto updater = startUpdater();
        EXPECT_EQ(updater->wait(EXIT_TIMEOUT_MS), 0) << updater->output();
        EXPECT_TRUE(game.gameStarted());
        for (const std::string& victim : victims) {
            EXPECT_TRUE(readFile(outside.file(victim)) == outsideBytes) << victim << " changed";
        }
        EXPECT_EQ(readFile(outside.file("folder/deep.pak")), "outside, old");
        EXPECT_EQ(listFiles(outside.path()).size(), victims.size() + 1);
    }
    for (const PackedFile& file : files) {
        if (file.name == deep.name) {
            continue;
        }
        EXPECT_FALSE(fs::is_symlink(file.name)) << file.name;
        EXPECT_EQ(fs::hard_link_count(file.name), 1u) << file.name;
        EXPECT_TRUE(readFile(file.name) == file.plain) << file.name;
    }
    std::vector<std::string> links;
    for (const auto& item : fs::directory_iterator(".")) {
        if (item.is_symlink()) {
            links.push_back(item.path().filename().string());
        }
    }
    EXPECT_EQ(links, std::vector<std::string>{"folder"});
    std::string log;
    for (const std::string& name : listFiles()) {
        if (name.ends_with(".log")) {
            log += readFile(name).value_or("");
        }
    }
    for (const char* line : {"Removed a planted hard link: hard.pak.rvk-download",
                             "Refused file name (folder link):  Error updating folder/deep.pak"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << " not in:\n" << log;
    }
    EXPECT_EQ(log.find("Unable to"), std::string::npos) << log;
}

}  // namespace
