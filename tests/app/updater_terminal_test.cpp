// The updater program without a display: the terminal mode on a pseudo-terminal and on a pipe.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>

#include "app/updater_fixture.h"

namespace {

constexpr unsigned EXIT_TIMEOUT_MS = 30000;

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

class UpdaterTerminalTest : public ::testing::Test {
  protected:
    GameFolder game_;
    const PackedFile a_ = packFile("a.pak", noiseBytes(200000, 3));
    const PackedFile b_ = packFile("data/b.pak", noiseBytes(100000, 4));
};

TEST_F(UpdaterTerminalTest, OnATerminalRedrawsOneLineWithABar) {
    game_.publish({a_, b_});
    game_.slowDown(a_, 1);
    auto updater = game_.startUpdater("", ChildStdio::TERMINAL, 60);

    EXPECT_EQ(updater->wait(EXIT_TIMEOUT_MS), 0) << updater->output();
    EXPECT_TRUE(game_.gameStarted());
    EXPECT_EQ(readFile(a_.name), a_.plain);
    EXPECT_EQ(readFile(b_.name), b_.plain);

    const std::string& out = updater->output();
    EXPECT_NE(out.find("\r[####################] Updating a.pak - 100%\x1b[K"), std::string::npos)
        << out;
    EXPECT_NE(out.find("\r[....................] Updating data/b.pak - 0%\x1b[K"),
              std::string::npos)
        << out;
    EXPECT_TRUE(std::regex_search(
        out, std::regex("\r\\[#{10}\\.{10}\\] Updating a\\.pak - 5[0-4]%\x1b\\[K")))
        << out;
    // Redrawn in place: the only line end is the one that leaves the line at the end.
    const std::string ended = out.substr(0, out.find_last_not_of("\r\n") + 1);
    EXPECT_EQ(ended.find('\n'), std::string::npos) << out;
    EXPECT_EQ(out.back(), '\n');
    // No drawn line is wider than the terminal's 60 columns less one.
    std::istringstream draws(out);
    std::string draw;
    while (std::getline(draws, draw, '\r')) {
        const std::size_t end = draw.find("\x1b[K");
        EXPECT_LE(end == std::string::npos ? draw.size() : end, 59u) << draw;
    }
}

TEST_F(UpdaterTerminalTest, OnAPipeWritesALinePerFileAndTenPercent) {
    game_.publish({a_, b_});
    game_.slowDown(a_, 1);
    auto updater = game_.startUpdater("", ChildStdio::NULL_INPUT_PIPED_ERROR);
    EXPECT_EQ(updater->wait(EXIT_TIMEOUT_MS), 0) << updater->output();
    EXPECT_TRUE(game_.gameStarted());

    const std::regex status("Updating (.+) - (-?[0-9]+)%");
    std::map<std::string, std::vector<int>> percents;
    for (const std::string& line : linesOf(updater->output())) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, status)) << "unexpected line: " << line;
        percents[match[1]].push_back(std::stoi(match[2]));
    }
    for (const std::string& name : {a_.name, b_.name}) {
        const std::vector<int>& seen = percents[name];
        ASSERT_FALSE(seen.empty()) << name;
        EXPECT_EQ(seen.front(), 0) << name;
        EXPECT_EQ(seen.back(), 100) << name;
        for (std::size_t i = 1; i < seen.size(); ++i) {
            EXPECT_GT(seen[i] / 10, seen[i - 1] / 10) << name << ": one line per 10 percent";
        }
    }
    // The trickled a.pak passes through every tenth.
    EXPECT_EQ(percents[a_.name].size(), 11u) << updater->output();
}

TEST_F(UpdaterTerminalTest, WithADisplayThatCannotOpenFallsBackToTheTerminal) {
    game_.publish({b_});
    auto updater = game_.startUpdater(":9999", ChildStdio::NULL_INPUT_PIPED_ERROR);
    EXPECT_EQ(updater->wait(EXIT_TIMEOUT_MS), 0) << updater->output();
    EXPECT_NE(updater->output().find("Updating data/b.pak - 100%\n"), std::string::npos)
        << updater->output();
    EXPECT_TRUE(game_.gameStarted());
}

// Ctrl+C stands for closing the window: the run is left, the game starts, the
// exit code is 0. Under AddressSanitizer this is also the check that nothing a
// running transfer touches is released by the exit.
struct InterruptCase {
    const char* name;
    ChildStdio stdio;
    double share;  // of a.pak's body sent before the signal
};

void PrintTo(const InterruptCase& moment, std::ostream* out) {
    *out << moment.name;
}

class UpdaterInterruptTest : public UpdaterTerminalTest,
                             public ::testing::WithParamInterface<InterruptCase> {};

TEST_P(UpdaterInterruptTest, LeavesTheRunAndStartsTheGame) {
    writeFile(a_.name, "the old file");
    game_.publish({a_, b_});
    game_.slowDown(a_, 60);
    auto updater = game_.startUpdater("", GetParam().stdio);
    // At least one byte: the updater is up and its transfer has begun.
    const auto bytes =
        std::max(1LL, static_cast<long long>(a_.compressed.size() * GetParam().share));
    ASSERT_TRUE(game_.server.waitForBodyBytes(a_.name, bytes, 30000)) << updater->output();

    updater->signal(SIGINT);
    EXPECT_EQ(updater->wait(EXIT_TIMEOUT_MS), 0) << updater->output();
    EXPECT_TRUE(game_.gameStarted());
    EXPECT_EQ(readFile(a_.name), "the old file");
    EXPECT_FALSE(readFile(b_.name));
}

INSTANTIATE_TEST_SUITE_P(
    Moments, UpdaterInterruptTest,
    ::testing::Values(InterruptCase{"PipeAtTheStart", ChildStdio::NULL_INPUT_PIPED_ERROR, 0.0},
                      InterruptCase{"PipeMidTransfer", ChildStdio::NULL_INPUT_PIPED_ERROR, 0.05},
                      InterruptCase{"TerminalMidTransfer", ChildStdio::TERMINAL, 0.05}),
    [](const auto& info) { return std::string(info.param.name); });

// Closed while many entries are stale and one is still arriving: every file is
// the old one or the new one (those before it new, it and those after old),
// no part stays without the validator a resume needs, and the game starts.
TEST_F(UpdaterTerminalTest, ClosedAmidManyTransfersLeavesEveryFileOldOrNew) {
    std::vector<PackedFile> files;
    for (unsigned i = 0; i < 120; ++i) {
        files.push_back(
            packFile("many/" + std::to_string(i) + ".pak", noiseBytes(3000 + i * 13, 100 + i)));
    }
    const std::size_t slowAt = 60;
    files.insert(files.begin() + slowAt, packFile("many/slow.pak", noiseBytes(300000, 7)));
    for (std::size_t i = 0; i < files.size(); ++i) {
        writeFile(files[i].name, "old " + std::to_string(i));
    }
    game_.server.setRangeSupport(RangeSupport::full());
    game_.publish(files);
    game_.slowDown(files[slowAt], 60);
    auto updater = game_.startUpdater("", ChildStdio::NULL_INPUT_PIPED_ERROR);
    ASSERT_TRUE(game_.server.waitForBodyBytes(files[slowAt].name, 20000, 30000))
        << updater->output();

    updater->signal(SIGINT);
    EXPECT_EQ(updater->wait(EXIT_TIMEOUT_MS), 0) << updater->output();
    EXPECT_TRUE(game_.gameStarted());
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto bytes = readFile(files[i].name);
        ASSERT_TRUE(bytes) << files[i].name;
        if (i < slowAt) {
            EXPECT_EQ(*bytes, files[i].plain) << files[i].name;
        } else if (i == slowAt) {
            EXPECT_EQ(*bytes, "old " + std::to_string(i)) << files[i].name;
        } else {
            EXPECT_TRUE(*bytes == files[i].plain || *bytes == "old " + std::to_string(i))
                << files[i].name;
        }
    }
    const std::string suffix = ".rvk-download";
    for (const auto& item : std::filesystem::recursive_directory_iterator(".")) {
        const std::string path = item.path().string();
        // The spent download set aside at a commit is no part (the next start removes it).
        if (path != "./temp.rvk-download" && path.size() > suffix.size() &&
            path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0) {
            EXPECT_TRUE(std::filesystem::exists(path.substr(0, path.size() - suffix.size()) +
                                                ".rvk-validator"))
                << path;
        }
    }
}

// A folder where a.pak should be: its update shows the error box.
class UpdaterTerminalBoxTest : public UpdaterTerminalTest {
  protected:
    void SetUp() override {
        writeFile("a.pak/keep", "a folder in the way");
        game_.publish({a_, b_});
    }
};

TEST_F(UpdaterTerminalBoxTest, OnATerminalWaitsForEnter) {
    auto updater = game_.startUpdater("", ChildStdio::TERMINAL);
    ASSERT_TRUE(updater->waitForOutput("Press Enter to continue.", 30000)) << updater->output();
    EXPECT_NE(updater->output().find(
                  "\nUpdating Error\r\nCannot open the file a.pak for writing.  A folder of that "
                  "name is in the way.\r\n"),
              std::string::npos)
        << updater->output();
    EXPECT_FALSE(readFile(b_.name));  // the run waits in the box

    updater->type("\n");
    EXPECT_EQ(updater->wait(EXIT_TIMEOUT_MS), 0) << updater->output();
    EXPECT_EQ(readFile(b_.name), b_.plain);
    EXPECT_TRUE(game_.gameStarted());
}

TEST_F(UpdaterTerminalBoxTest, CtrlCWhileTheBoxWaitsStartsTheGame) {
    auto updater = game_.startUpdater("", ChildStdio::TERMINAL);
    ASSERT_TRUE(updater->waitForOutput("Press Enter to continue.", 30000)) << updater->output();
    updater->signal(SIGINT);
    EXPECT_EQ(updater->wait(EXIT_TIMEOUT_MS), 0) << updater->output();
    EXPECT_TRUE(game_.gameStarted());
    // The run may get a little further before the process is gone, never half-way.
    const std::optional<std::string> b = readFile(b_.name);
    EXPECT_TRUE(!b || *b == b_.plain);
}

TEST_F(UpdaterTerminalBoxTest, WithoutATerminalToAnswerGoesOn) {
    auto updater = game_.startUpdater("", ChildStdio::NULL_INPUT_PIPED_ERROR);
    EXPECT_EQ(updater->wait(EXIT_TIMEOUT_MS), 0) << updater->output();
    EXPECT_NE(updater->output().find("Updating Error\nCannot open the file a.pak for writing."),
              std::string::npos)
        << updater->output();
    EXPECT_EQ(updater->output().find("Press Enter"), std::string::npos);
    EXPECT_EQ(readFile(b_.name), b_.plain);
    EXPECT_TRUE(game_.gameStarted());
}

// "Up to date" and "never reached the server" must not look the same: the log
// says why, and the game starts all the same.
TEST_F(UpdaterTerminalTest, AManifestNotFetchedWholeIsLoggedAndTheGameStarts) {
    struct Case {
        const char* what;
        ServeFault fault;
        std::string why;
    };
    const Case cases[] = {
        {"a 404", ServeFault::withStatus(404), "HTTP 404"},
        {"a body that never ends", ServeFault::endless(), "more than 16777216 bytes"},
    };
    game_.publish({a_, b_});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        game_.server.setFault("update.dat", c.fault);
        std::filesystem::remove(GAME_MARKER);
        auto updater = game_.startUpdater("", ChildStdio::NULL_INPUT_PIPED_ERROR);
        EXPECT_EQ(updater->wait(EXIT_TIMEOUT_MS), 0) << updater->output();
        EXPECT_TRUE(game_.gameStarted());
        std::string log;
        for (const std::string& file : listFiles()) {
            if (file.ends_with(".log")) {
                log = readFile(file).value_or("");
                std::filesystem::remove(file);
            }
        }
        EXPECT_NE(log.find(" - Unable to fetch update.dat: " + c.why + "\r\n"), std::string::npos)
            << log;
        EXPECT_TRUE(log.ends_with(" - Unable to open update.dat")) << log;
        EXPECT_FALSE(readFile("update.dat").has_value());
        EXPECT_FALSE(readFile(a_.name).has_value());
    }
}

// A second updater in the folder (a double click) says why nothing moves, and
// goes on once the first lets the folder go.
TEST_F(UpdaterTerminalTest, WhileAnotherRunHoldsTheFolderItWaitsAndSaysSo) {
    game_.publish({a_, b_});
    const int other = ::open("update.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, LOCK_EX), 0);
    auto updater = game_.startUpdater("", ChildStdio::NULL_INPUT_PIPED_ERROR);
    ASSERT_TRUE(updater->waitForOutput("Waiting for another update\n", 30000)) << updater->output();
    EXPECT_TRUE(game_.server.requests().empty());
    EXPECT_FALSE(readFile(a_.name).has_value());

    // The other run ends as a run does: the file goes, then the lock.
    ::unlink("update.lock");
    ::close(other);
    EXPECT_EQ(updater->wait(EXIT_TIMEOUT_MS), 0) << updater->output();
    EXPECT_TRUE(game_.gameStarted());
    EXPECT_EQ(readFile(a_.name), a_.plain);
    EXPECT_EQ(readFile(b_.name), b_.plain);
    EXPECT_FALSE(std::filesystem::exists("update.lock"));
}

TEST(UpdaterArguments, HelpAndVersionPrintAndStartNothing) {
    GameFolder game;
    for (const char* argument : {"--help", "--version"}) {
        ChildProcess updater({updaterPath(), argument}, environmentWith({{"DISPLAY", ""}}),
                             ChildStdio::NULL_INPUT_PIPED_ERROR);
        EXPECT_EQ(updater.wait(10000), 0);
        EXPECT_NE(updater.output().find("ravelkin-updater"), std::string::npos) << argument;
    }
    EXPECT_TRUE(game.server.requests().empty());
    EXPECT_FALSE(game.gameStarted(200));
}

TEST(UpdaterArguments, OtherArgumentsAreIgnored) {
    GameFolder game;
    const PackedFile file = packFile("c.pak", "contents of c");
    game.publish({file});
    auto updater = std::make_unique<ChildProcess>(
        std::vector<std::string>{updaterPath(), "--frobnicate", "extra"},
        environmentWith({{"RAVELKIN_TEST_BASE_URL", game.server.baseUrl()},
                         {"DISPLAY", ""},
                         {"WAYLAND_DISPLAY", ""}}),
        ChildStdio::NULL_INPUT_PIPED_ERROR);
    EXPECT_EQ(updater->wait(EXIT_TIMEOUT_MS), 0) << updater->output();
    EXPECT_EQ(readFile(file.name), file.plain);
    EXPECT_TRUE(game.gameStarted());
}

}  // namespace
