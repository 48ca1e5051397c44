// The GTK window's hand-over between threads, under Xvfb: synchronous operations, and none left
// waiting at the end.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "app/virtual_display.h"
#include "app/window_probe.h"
#include "support/test_deadline.h"
#include "window/updater_window.h"
#include "window/window_contract.h"

namespace {

using std::chrono::seconds;

// Gives each test a window on a virtual display of its own. The tests share one pattern: the main
// thread, which opened the window, sits in runUntilEnded while async threads call the operations,
// and one of those threads has to bring about the end or the main thread never gets on.
class GtkWindowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!VirtualDisplay::available()) {
            // A skip in SetUp also keeps the test body from running, so no test meets a null
            // window_.
            GTEST_SKIP() << "Xvfb is not installed";
        }
        display_ = std::make_unique<VirtualDisplay>();
        // A fatal failure returns from SetUp, and the test body is then not run.
        ASSERT_TRUE(display_->started());
        ::setenv("DISPLAY", display_->name().c_str(), 1);
        ::setenv("GDK_BACKEND", "x11", 1);
        ::setenv("NO_AT_BRIDGE", "1", 1);
        ::setenv("GSETTINGS_BACKEND", "memory", 1);
        // The environment has to be complete by now, because GDK reads DISPLAY and GDK_BACKEND
        // when it opens its display.
        window_ = openGtkWindow(nullptr, nullptr);
        ASSERT_NE(window_, nullptr);
    }

    void progress(int percent) { showTransferProgress(window_, "a.pak", percent); }

    // Lives as long as the fixture, so the display is still there when the test body has returned.
    std::unique_ptr<VirtualDisplay> display_;
    // A plain pointer that the fixture does not delete.
    UpdaterWindow* window_ = nullptr;
};

TEST_F(GtkWindowTest, OperationsFromAnotherThreadAreAppliedUntilTheRunEndsTheWindow) {
    auto run = std::async(std::launch::async, [&] {
        for (int percent = 0; percent <= 100; ++percent) {
            progress(percent);
        }
        endDialog(window_, 0);
    });
    // The operations are synchronous, so the worker gets through its 101 reports only while this
    // loop runs. It returns after the worker's endDialog.
    window_->runUntilEnded();
    // The limit comes first because the destructor of an async future waits for its thread without
    // one. A stuck thread is thus reported before the test blocks on it.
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
        // A wait of zero only asks for the state: timeout means that showError has not returned
        // yet. Nobody answers the box, so only the end can release it.
        const bool stillWaiting = box.wait_for(seconds(0)) == std::future_status::timeout;
        // Called whatever the two checks gave, since the main thread's loop depends on it. The
        // result travels back through the future.
        endDialog(window_, 0);
        return shown && stillWaiting;
    });
    window_->runUntilEnded();
    EXPECT_TRUE(run.get()) << "the box did not show, or did not wait";
    EXPECT_EQ(box.wait_for(scaledMs(10000)), std::future_status::ready);
}

TEST_F(GtkWindowTest, ClosingWhileAThreadReportsWithoutPauseLeavesNoOneWaiting) {
    // Both atomics are declared before the futures and so destroyed after them, when the threads
    // that use them have finished.
    std::atomic<bool> stop{false};
    std::atomic<int> calls{0};
    auto worker = std::async(std::launch::async, [&] {
        for (int i = 0; !stop.load(); ++i) {
            // Runs through 0 to 100 and starts again, so successive reports always differ.
            progress(i % 101);
            calls.fetch_add(1);
        }
    });
    auto closer = std::async(std::launch::async, [&] {
        const std::string id = waitForWindow("Ravelkin Updater", 20000);
        // Escape is held back until 50 reports have gone through, so that the close falls into a
        // running stream of them.
        while (calls.load() < 50) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return !id.empty() && pressKey(id, "Escape");
    });
    window_->runUntilEnded();
    EXPECT_TRUE(closer.get());
    // Set only after the loop has ended. The worker goes on reporting across the end, and a call
    // caught there must still return for it to see the flag.
    stop.store(true);
    EXPECT_EQ(worker.wait_for(scaledMs(10000)), std::future_status::ready);
}

// What the window shows, read on the main thread: the label and the bar
// inside the client area (the caption's title is a label too).
struct Shown {
    std::string statusText;
    // Stays -1 when no progress bar was found, which no real fill can equal.
    int barPercent = -1;
};

void readClient(GtkWidget* widget, gpointer out) {
    Shown& shown = *static_cast<Shown*>(out);
    if (GTK_IS_LABEL(widget)) {
        shown.statusText = gtk_label_get_text(GTK_LABEL(widget));
    } else if (GTK_IS_PROGRESS_BAR(widget)) {
        // Rounds because the fraction is a double: 0.29 * 100 comes out just under 29, and a plain
        // cast would give 28.
        shown.barPercent = static_cast<int>(
            std::lround(gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(widget)) * 100));
    }
}

// Walks GTK's widgets, so it must run on the thread of the GTK loop.
Shown readWindow() {
    Shown shown;
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item != nullptr; item = item->next) {
        GtkWidget* client = gtk_bin_get_child(GTK_BIN(item->data));
        // The client area is recognised by being a GtkFixed. Other top-level windows are passed
        // over.
        if (client != nullptr && GTK_IS_FIXED(client)) {
            gtk_container_foreach(GTK_CONTAINER(client), readClient, &shown);
        }
    }
    // Frees the list alone; the windows in it still belong to GTK.
    g_list_free(windows);
    return shown;
}

// Each case of the window contract on the one window of this process, in turn.
TEST_F(GtkWindowTest, ShowsWhatTheWindowContractSays) {
    std::vector<Shown> seen;
    auto run = std::async(std::launch::async, [&] {
        for (const WindowContractCase& contract : WINDOW_CONTRACT) {
            forgetShownDialogState();  // each case tells the window everything it checks
            contract.act(window_);
            // The operations have been applied; the read queues behind them.
            std::promise<Shown> read;
            auto reading = read.get_future();
            // Idle priority ranks below GTK's normal events, so those already pending are handled
            // first. The callback has no captures, as a C function pointer needs, and gets the
            // promise through the data pointer.
            g_idle_add_full(
                G_PRIORITY_DEFAULT_IDLE,
                [](gpointer promise) {
                    static_cast<std::promise<Shown>*>(promise)->set_value(readWindow());
                    // Run once only: a second set_value on the same promise would throw.
                    return G_SOURCE_REMOVE;
                },
                &read, nullptr);
            // Waiting here also keeps the promise, a local of this loop pass, alive until the
            // callback has used it.
            seen.push_back(reading.get());
        }
        endDialog(window_, 0);
    });
    window_->runUntilEnded();
    // From here on the worker no longer writes to seen, so the main thread may read it without a
    // lock.
    ASSERT_EQ(run.wait_for(scaledMs(10000)), std::future_status::ready);
    // Fatal, because the loop below uses one index for both lists.
    ASSERT_EQ(seen.size(), std::size(WINDOW_CONTRACT));
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].statusText, WINDOW_CONTRACT[i].statusText) << WINDOW_CONTRACT[i].name;
        EXPECT_EQ(seen[i].barPercent, WINDOW_CONTRACT[i].barPercent) << WINDOW_CONTRACT[i].name;
    }
}

}  // namespace
