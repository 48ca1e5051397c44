// Starting the game: from the working directory only, detached, with clean descriptors and signals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/child_process.h"
#include "app/game_start.h"
#include "support/temp_folder.h"
#include "support/test_deadline.h"

namespace {

// A game that reports its session, its ignored signals and whether fd 57 reached it.
const char* REPORTING_GAME =
    "#!/bin/sh\n"
    "{ cut -d' ' -f6 /proc/$$/stat; grep SigIgn /proc/$$/status | cut -f2;"
    "  if [ -e /proc/$$/fd/57 ]; then echo open; else echo closed; fi; } > report.tmp\n"
    "mv report.tmp report\n";

void writeGame(const std::string& path, const std::string& script) {
    writeFile(path, script);
    ::chmod(path.c_str(), 0755);
}

TEST(GameStart, RunsTheGameOfTheWorkingDirectoryDetached) {
    TempFolder folder;
    writeGame("zorbin.exe", REPORTING_GAME);
    // A zorbin.exe on PATH must never be the one started.
    writeGame("elsewhere/zorbin.exe", "#!/bin/sh\necho wrong > report\n");
    const std::string path = folder.path() + "/elsewhere:" + std::getenv("PATH");
    ::setenv("PATH", path.c_str(), 1);
    const int leaked = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC
    ASSERT_EQ(::dup2(leaked, 57), 57);
    ::signal(SIGPIPE, SIG_IGN);

    ASSERT_TRUE(startGame("zorbin.exe"));
    ASSERT_TRUE(waitForFile("report", 30000));
    std::istringstream report(readFile("report").value_or(""));
    long session = 0;
    std::string ignored;
    std::string fd57;
    report >> session >> ignored >> fd57;
    EXPECT_NE(session, static_cast<long>(::getsid(0))) << "the game has a session of its own";
    EXPECT_EQ(std::stoull(ignored, nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u)
        << "the game must not inherit an ignored SIGPIPE";
    EXPECT_EQ(fd57, "closed");
    ::close(57);
    ::close(leaked);
    ::signal(SIGPIPE, SIG_DFL);
}

TEST(GameStart, AMissingGameIsReportedAsSuch) {
    TempFolder folder;
    EXPECT_FALSE(startGame("zorbin.exe"));
    ::mkdir("zorbin.exe", 0755);
    EXPECT_FALSE(startGame("zorbin.exe"));  // a folder of that name
}

// The manifest carries no permissions: a freshly installed game arrives without
// execute bits and must still start, with execute bits where it has read bits.
TEST(GameStart, AGameInstalledWithoutExecuteBitsIsMadeExecutable) {
    struct ModeCase {
        mode_t installed;
        mode_t expected;
    };
    for (ModeCase mode : {ModeCase{0644, 0755}, ModeCase{0600, 0700}, ModeCase{0640, 0750}}) {
        TempFolder folder;
        writeFile("zorbin.exe", "#!/bin/sh\necho started > report\n");
        ::chmod("zorbin.exe", mode.installed);
        ASSERT_TRUE(startGame("zorbin.exe")) << std::oct << mode.installed;
        ASSERT_TRUE(waitForFile("report", 30000));
        struct stat status {};
        ASSERT_EQ(::stat("zorbin.exe", &status), 0);
        EXPECT_EQ(status.st_mode & 07777, mode.expected) << std::oct << mode.installed;
    }
}

// An updater that leads its terminal's session (run by a terminal emulator)
// hangs up the terminal's foreground group as it ends, a moment after starting
// the game. No game may be caught by that on its way to a session of its own.
TEST(GameStart, TheEndOfAnUpdaterLeadingItsTerminalDoesNotStopTheGame) {
    constexpr int ROUNDS = 20;
    TempFolder folder;
    writeGame("zorbin.exe", "#!/bin/sh\necho started >> starts\n");
    for (int round = 0; round < ROUNDS; ++round) {
        int terminal = -1;
        const pid_t updater = ::forkpty(&terminal, nullptr, nullptr, nullptr);
        ASSERT_GE(updater, 0);
        if (updater == 0) {
            ::_exit(startGame("zorbin.exe") ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(updater, &status, 0), updater);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        ::close(terminal);
    }
    const Deadline deadline(30000);
    auto started = [] {
        const std::string starts = readFile("starts").value_or("");
        return std::count(starts.begin(), starts.end(), '\n');
    };
    while (started() < ROUNDS && !deadline.passed()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(started(), ROUNDS);
}

}  // namespace
