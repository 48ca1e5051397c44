// The updater program in a real window under Xvfb: look, progress, closing, the error box.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "app/updater_fixture.h"
#include "app/virtual_display.h"
#include "app/window_probe.h"

namespace {

constexpr const char* CAPTION = "Ravelkin Updater";
constexpr const char* BOX_CAPTION = "Updating Error";
constexpr unsigned WINDOW_TIMEOUT_MS = 30000;
constexpr unsigned EXIT_TIMEOUT_MS = 30000;

class UpdaterWindowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!VirtualDisplay::available()) {
            GTEST_SKIP() << "Xvfb is not installed";
        }
        display_ = std::make_unique<VirtualDisplay>();
        ASSERT_TRUE(display_->started()) << "Xvfb did not start";
        ::setenv("DISPLAY", display_->name().c_str(), 1);  // for the X tools
    }

    std::unique_ptr<ChildProcess> start() {
        return game_.startUpdater(display_->name(), ChildStdio::NULL_INPUT_PIPED_ERROR);
    }

    // Waits until the server has sent this share of the file's body.
    void waitForShare(const PackedFile& file, double share) {
        const auto bytes = static_cast<long long>(file.compressed.size() * share);
        ASSERT_TRUE(game_.server.waitForBodyBytes(file.name, bytes, 60000));
    }

    GameFolder game_;
    std::unique_ptr<VirtualDisplay> display_;
};

TEST_F(UpdaterWindowTest, ShowsItsCaptionCentredAndABarThatMoves) {
    const PackedFile big = packFile("data/big.pak", noiseBytes(600000, 1));
    game_.publish({big});
    game_.slowDown(big, 8);
    auto updater = start();

    const std::string id = waitForWindow(CAPTION, WINDOW_TIMEOUT_MS);
    ASSERT_FALSE(id.empty()) << updater->output();

    // About the template's 164 x 46 dialog units at 8 points, plus the caption.
    const std::optional<WindowGeometry> geometry = windowGeometry(id);
    ASSERT_TRUE(geometry);
    EXPECT_GE(geometry->width, 230);
    EXPECT_LE(geometry->width, 360);
    EXPECT_GE(geometry->height, 90);
    EXPECT_LE(geometry->height, 150);
    EXPECT_NEAR(geometry->x + geometry->width / 2, 1024 / 2, 2);
    EXPECT_NEAR(geometry->y + geometry->height / 2, 768 / 2, 2);
    // Not resizable: the toolkit pins the minimum and maximum size together.
    const std::string size =
        std::to_string(geometry->width) + " by " + std::to_string(geometry->height);
    const std::string hints = sizeHints(id);
    EXPECT_NE(hints.find("minimum size: " + size), std::string::npos) << hints;
    EXPECT_NE(hints.find("maximum size: " + size), std::string::npos) << hints;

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
        later->writePng(path);  // how docs/updater-window.png is made
    }

    EXPECT_EQ(updater->wait(EXIT_TIMEOUT_MS), 0) << updater->output();
    EXPECT_TRUE(game_.gameStarted());
    EXPECT_EQ(readFile(big.name), big.plain);
    EXPECT_TRUE(findWindows(CAPTION).empty());
}

struct CloseWay {
    const char* name;
    const char* key;  // xdotool key; nullptr: the caption's close button
};

void PrintTo(const CloseWay& way, std::ostream* out) {
    *out << way.name;
}

class UpdaterWindowCloseTest : public UpdaterWindowTest,
                               public ::testing::WithParamInterface<CloseWay> {};

TEST_P(UpdaterWindowCloseTest, EndsTheUpdateAtOnceAndStartsTheGame) {
    const PackedFile big = packFile("big.pak", noiseBytes(400000, 2));
    writeFile(big.name, "the old file");
    game_.publish({big});
    game_.slowDown(big, 60);
    auto updater = start();

    const std::string id = waitForWindow(CAPTION, WINDOW_TIMEOUT_MS);
    ASSERT_FALSE(id.empty()) << updater->output();
    waitForShare(big, 0.02);
    if (GetParam().key != nullptr) {
        ASSERT_TRUE(pressKey(id, GetParam().key));
    } else {
        const std::optional<WindowGeometry> geometry = windowGeometry(id);
        ASSERT_TRUE(geometry);
        // The close button sits at the right end of the caption, above the
        // 75-pixel client area.
        ASSERT_TRUE(clickAt(id, geometry->width - 18, (geometry->height - 75) / 2));
    }

    // Sooner than the 60 seconds the transfer would take; the old file shows it was cut short.
    EXPECT_EQ(updater->wait(EXIT_TIMEOUT_MS), 0) << updater->output();
    EXPECT_TRUE(game_.gameStarted());
    EXPECT_EQ(readFile(big.name), "the old file");
}

INSTANTIATE_TEST_SUITE_P(Ways, UpdaterWindowCloseTest,
                         ::testing::Values(CloseWay{"Escape", "Escape"},
                                           CloseWay{"Enter", "Return"},
                                           CloseWay{"KeypadEnter", "KP_Enter"},
                                           CloseWay{"AltF4", "alt+F4"},
                                           CloseWay{"CloseButton", nullptr}),
                         [](const auto& info) { return std::string(info.param.name); });

// A folder where a.pak should be: the update of a.pak cannot put its file in
// place and shows the error box; b.pak comes after it.
class UpdaterErrorBoxTest : public UpdaterWindowTest {
  protected:
    void SetUp() override {
        UpdaterWindowTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        writeFile("a.pak/keep", "a folder in the way");
        game_.publish({a_, b_});
        updater_ = start();
        window_ = waitForWindow(CAPTION, WINDOW_TIMEOUT_MS);
        ASSERT_FALSE(window_.empty()) << updater_->output();
        box_ = waitForWindow(BOX_CAPTION, WINDOW_TIMEOUT_MS);
        ASSERT_FALSE(box_.empty()) << updater_->output();
    }

    const PackedFile a_ = packFile("a.pak", "contents of a");
    const PackedFile b_ = packFile("b.pak", "contents of b");
    std::unique_ptr<ChildProcess> updater_;
    std::string window_;
    std::string box_;
};

TEST_F(UpdaterErrorBoxTest, TheWindowStillAnswersWhileTheBoxWaits) {
    EXPECT_EQ(findWindows(CAPTION).size(), 1u);
    EXPECT_TRUE(windowGeometry(window_));
    // The run waits in the box: b.pak is not fetched yet.
    EXPECT_FALSE(readFile(b_.name));

    // The player closes the updater window behind the box.
    ASSERT_TRUE(pressKey(window_, "Escape"));
    EXPECT_EQ(updater_->wait(EXIT_TIMEOUT_MS), 0) << updater_->output();
    EXPECT_TRUE(game_.gameStarted());
    EXPECT_TRUE(findWindows(BOX_CAPTION).empty());
    // The run may get a little further before the process is gone, never half-way.
    const std::optional<std::string> b = readFile(b_.name);
    EXPECT_TRUE(!b || *b == b_.plain);
    EXPECT_EQ(readFile("a.pak/keep"), "a folder in the way");
}

TEST_F(UpdaterErrorBoxTest, OkLetsTheRunGoOn) {
    ASSERT_TRUE(pressKey(box_, "Return"));
    EXPECT_EQ(updater_->wait(EXIT_TIMEOUT_MS), 0) << updater_->output();
    EXPECT_TRUE(game_.gameStarted());
    EXPECT_EQ(readFile(b_.name), b_.plain);
    EXPECT_EQ(readFile("a.pak/keep"), "a folder in the way");
}

}  // namespace
