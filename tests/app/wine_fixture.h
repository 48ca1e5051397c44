// The fixtures of the Linux tests that run programs of the Windows build under Wine: the skips,
// the programs checked, a display of the case's own, and the game folder as a player has it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/updater_fixture.h"
#include "app/virtual_display.h"
#include "app/wine_program.h"

// A helper program of the Windows build for the updater's tests (tests/app/win32).
inline std::string windowsHelperPath(const std::string& name) {
    return windowsBuildPath("tests/app/win32/" + name);
}

// Skips without Wine or Xvfb, fails when the Windows build lacks one of the
// programs, and gives every case an Xvfb of its own: Wine's desktop needs a
// display even for a program without windows, and ends with this one.
class WineTest : public ::testing::Test {
  protected:
    // programs: paths of the Windows build's files the cases run.
    explicit WineTest(std::vector<std::string> programs) : programs_(std::move(programs)) {}

    void SetUp() override {
        if (findOnPath("wine").empty()) {
            GTEST_SKIP() << "wine is not installed";
        }
        if (!VirtualDisplay::available()) {
            GTEST_SKIP() << "Xvfb is not installed";
        }
        for (const std::string& path : programs_) {
            ASSERT_TRUE(std::filesystem::is_regular_file(path))
                << path << " is missing: build the Windows tree first (scripts/deps windows, "
                << "scripts/build-windows)";
        }
        display_ = std::make_unique<VirtualDisplay>();
        ASSERT_TRUE(display_->started()) << "Xvfb did not start";
    }

    // "wine argv..." in the working directory on this case's display, with these
    // changes to the environment (an empty value removes a variable).
    std::unique_ptr<ChildProcess> runWindows(
        const std::vector<std::string>& argv,
        std::map<std::string, std::string> changes = {}) const {
        changes["DISPLAY"] = display_->name();
        return runUnderWine(argv, wineEnvironment(std::move(changes)));
    }

    const VirtualDisplay& display() const { return *display_; }

  private:
    std::vector<std::string> programs_;
    std::unique_ptr<VirtualDisplay> display_;
};

// The game folder as a player has it under Wine: the updater (RAVELKIN_UPDATER_PATH, a
// Windows build's .exe) and the game, a stand-in that leaves GAME_MARKER, side by side; and
// the test server it updates from.
class WineGameTest : public WineTest {
  protected:
    static constexpr const char* UPDATER_EXE = "ravelkin-updater.exe";
    static constexpr unsigned EXIT_TIMEOUT_MS = 60000;

    // helpers: more programs of tests/app/win32 that the cases run.
    explicit WineGameTest(const std::vector<std::string>& helpers = {})
        : WineTest(programsOf(helpers)) {}

    void SetUp() override {
        WineTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        std::filesystem::copy_file(updaterPath(), UPDATER_EXE);
        std::filesystem::copy_file(windowsHelperPath("game_stand_in.exe"), "zorbin.exe",
                                   std::filesystem::copy_options::overwrite_existing);
    }

    // A Windows program here, the updater's server at baseUrl (empty: the test server), with
    // updaterEnvironment besides.
    std::unique_ptr<ChildProcess> runWindows(const std::vector<std::string>& argv,
                                             const std::string& baseUrl = "") const {
        std::map<std::string, std::string> changes = updaterEnvironment;
        changes["RAVELKIN_TEST_BASE_URL"] = baseUrl.empty() ? game.server.baseUrl() : baseUrl;
        return WineTest::runWindows(argv, changes);
    }

    // The updater started as the player starts it.
    std::unique_ptr<ChildProcess> startUpdater(const std::string& baseUrl = "") const {
        return runWindows({UPDATER_EXE}, baseUrl);
    }

    GameFolder game;  // the working directory and the test server
    std::map<std::string, std::string> updaterEnvironment;

  private:
    static std::vector<std::string> programsOf(const std::vector<std::string>& helpers) {
        std::vector<std::string> programs = {updaterPath(), windowsHelperPath("game_stand_in.exe")};
        for (const std::string& helper : helpers) {
            programs.push_back(windowsHelperPath(helper));
        }
        return programs;
    }
};
