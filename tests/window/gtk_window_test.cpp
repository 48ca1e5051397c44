// The GTK window's hand-over between threads, under Xvfb: synchronous operations, and none left
// waiting at the end.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

#include "app/virtual_display.h"
#include "app/window_probe.h"
#include "support/test_deadline.h"
#include "window/updater_window.h"

namespace {

using std::chrono::seconds;

class GtkWindowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!VirtualDisplay::available()) {
            GTEST_SKIP() << "Xvfb is not installed";
        }
        display_ = std::make_unique<VirtualDisplay>();
        ASSERT_TRUE(display_->started());
        ::setenv("DISPLAY", display_->name().c_str(), 1);
        ::setenv("GDK_BACKEND", "x11", 1);
        ::setenv("NO_AT_BRIDGE", "1", 1);
        ::setenv("GSETTINGS_BACKEND", "memory", 1);
        window_ = openGtkWindow(nullptr, nullptr);
        ASSERT_NE(window_, nullptr);
    }

    void progress(int percent) {
        showTransferProgress(window_, "a.pak", percent);
    }

    std::unique_ptr<VirtualDisplay> display_;
    UpdaterWindow* window_ = nullptr;
};

TEST_F(GtkWindowTest, OperationsFromAnotherThreadAreAppliedUntilTheRunEndsTheWindow) {
    auto run = std::async(std::launch::async, [&] {
        for (int percent = 0; percent <= 100; ++percent) {
            progress(percent);
        }
        endDialog(window_, 0);
    });
    window_->runUntilEnded();
    EXPECT_EQ(run.wait_for(scaledMs(10000)), std::future_status::ready);

    // Once ended, every operation returns at once, whichever thread calls.
    auto late = std::async(std::launch::async, [&] {
        progress(50);
        window_->showError("text", "Updating Error");
        endDialog(window_, 0);
    });
    EXPECT_EQ(late.wait_for(scaledMs(10000)), std::future_status::ready);
}

TEST_F(GtkWindowTest, ABoxOpenWhenTheWindowEndsReleasesItsCaller) {
    auto box = std::async(std::launch::async, [&] {
        window_->showError("Cannot open the file a.pak for writing.", "Updating Error");
    });
    auto run = std::async(std::launch::async, [&] {
        const bool shown = !waitForWindow("Updating Error", 20000).empty();
        const bool stillWaiting = box.wait_for(seconds(0)) == std::future_status::timeout;
        endDialog(window_, 0);
        return shown && stillWaiting;
    });
    window_->runUntilEnded();
    EXPECT_TRUE(run.get()) << "the box did not show, or did not wait";
    EXPECT_EQ(box.wait_for(scaledMs(10000)), std::future_status::ready);
}

TEST_F(GtkWindowTest, ClosingWhileAThreadReportsWithoutPauseLeavesNoOneWaiting) {
    std::atomic<bool> stop{false};
    std::atomic<int> calls{0};
    auto worker = std::async(std::launch::async, [&] {
        for (int i = 0; !stop.load(); ++i) {
            progress(i % 101);
            calls.fetch_add(1);
        }
    });
    auto closer = std::async(std::launch::async, [&] {
        const std::string id = waitForWindow("Ravelkin Updater", 20000);
        while (calls.load() < 50) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return !id.empty() && pressKey(id, "Escape");
    });
    window_->runUntilEnded();
    EXPECT_TRUE(closer.get());
    stop.store(true);
    EXPECT_EQ(worker.wait_for(scaledMs(10000)), std::future_status::ready);
}

}  // namespace
