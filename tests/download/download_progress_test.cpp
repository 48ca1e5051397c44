/*
 * Drives the progress callback by hand and checks what it tells the dialog: the percentage worked
 * out from two byte counts, the status line that carries it, and the messages held back when
 * nothing shown would change. The fixture points the global dialogWindow at a recording dialog and
 * sets currentFile, which the callback turns into text. No server or worker thread takes part, so
 * the recorded calls follow directly from the arguments each test passes. Both globals have to be
 * set before the callback runs.
 */
#include "download/download_progress.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "download/transfer_state.h"
#include "window/dialog.h"
#include "window/dialog_recording.h"

namespace {

constexpr double NOT_A_NUMBER = std::numeric_limits<double>::quiet_NaN();
constexpr double INFINITE = std::numeric_limits<double>::infinity();

class DownloadProgressTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dialogWindow = &dialog;
        currentFile = "update.dat";
    }
    // The recorder dies with the fixture while the global pointer lives on, so it is reset here
    // before it can dangle into the next test.
    void TearDown() override { dialogWindow = nullptr; }

    RecordingDialog dialog;
};

struct Case {
    // Both counts are doubles, as the callback takes them, so the table can hold NaN, infinity and
    // totals beyond 32 bits.
    double dltotal;
    double dlnow;
    long long percent;
};

// Each call: range 0..100, the position, then the text; always 0 returned.
TEST_F(DownloadProgressTest, EachCallSetsTheBarThenTheText) {
    const Case cases[] = {
        {1000, 999, 99},  // truncated, not rounded
        {1000, 1000, 100},
        {100, 29, 29},  // multiplied first: 29 / 100 * 100 would give 28
        {3, 1, 33},
        {0, 0, 0},    // size not known yet: never -2147483648
        {0, 512, 0},  // size never announced
        {NOT_A_NUMBER, 10, 0},
        {100, NOT_A_NUMBER, 0},
        {-5, 10, 0},
        {100, 250, 100},   // more than announced: kept in range
        {1e-300, 1, 100},  // quotient overflows to infinity
        {INFINITE, 5, 0},
        {4294967296.0 * 4, 4294967296.0 * 2, 50},  // beyond 32 bits
    };
    for (const Case& c : cases) {
        // Five rows in a row expect 0, yet each must record two calls, so clearing has to forget
        // what the window shows as well as the list of calls.
        dialog.clear();
        EXPECT_EQ(onDownloadProgress(nullptr, c.dltotal, c.dlnow, 0, 0), 0);
        auto calls = dialog.calls();
        // Stops the test here on a wrong count, since the lines below index both entries.
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[0].kind, DialogCall::POSITION);
        EXPECT_EQ(calls[0].value, c.percent) << c.dlnow << " of " << c.dltotal;
        EXPECT_EQ(calls[1].kind, DialogCall::TEXT);
        EXPECT_EQ(calls[1].text, "Updating update.dat - " + std::to_string(c.percent) + "%");
        EXPECT_EQ(calls[1].status,
                  (StatusLine{"Updating update.dat", static_cast<int>(c.percent)}));
    }
}

// The window is told only what changes: a transfer reports every piece of its
// body, and on Windows each message waits for the dialog's thread.
TEST_F(DownloadProgressTest, TheWindowGetsAMessageOnlyWhenWhatItShowsChanges) {
    currentFile = "a.pak";
    constexpr double TOTAL = 1 << 20;
    // Each step adds 8192 / 1048576, about 0.78 %, so some percentages repeat but none is skipped:
    // 129 calls yield the 101 values 0 to 100. Multiples of 8192 are exact in a double, so the
    // loop does reach TOTAL.
    for (double now = 0; now <= TOTAL; now += 8192) {  // 129 calls, 8 KiB apart
        onDownloadProgress(nullptr, TOTAL, now, 0, 0);
    }
    onDownloadProgress(nullptr, TOTAL, TOTAL, 0, 0);  // libcurl's last call repeats the end
    std::vector<long long> percents;
    std::vector<std::string> texts;
    for (double now = 0; now <= TOTAL; now += 8192) {
        // The expected list uses the same percentage function as the callback, so this test pins
        // only the dropping of repeats; the table in the test above pins the numbers.
        const long long percent = downloadPercent(TOTAL, now);
        if (percents.empty() || percents.back() != percent) {
            percents.push_back(percent);
            texts.push_back("Updating a.pak - " + std::to_string(percent) + "%");
        }
    }
    EXPECT_EQ(dialog.positions(), percents);
    EXPECT_EQ(dialog.statusTexts(), texts);
    EXPECT_EQ(dialog.calls().size(), percents.size() + texts.size()) << "nothing else is told";

    // Another text in between (the run's, for the next entry): the same
    // percentage is told again, with its text; the bar, untouched, is not.
    struct Step {
        const char* what;
        std::function<void()> act;
        std::vector<std::string> texts;
        std::vector<long long> positions;
    };
    // The steps build on each other and on the 100 % left by the loop above, so their order
    // matters. In "progress after it" the text changes back but the bar still stands at 100, hence
    // no position; only the new transfer moves it, to 0.
    const Step steps[] = {
        {"the run's text",
         [] { setDialogItemText(dialogWindow, STATUS_TEXT_ID, "Updating b.pak - 0%"); },
         {"Updating b.pak - 0%"},
         {}},
        {"the same text again",
         [] { setDialogItemText(dialogWindow, STATUS_TEXT_ID, "Updating b.pak - 0%"); },
         {},
         {}},
        {"progress after it",
         [] {
             currentFile = "a.pak";
             onDownloadProgress(nullptr, TOTAL, TOTAL, 0, 0);
         },
         {"Updating a.pak - 100%"},
         {}},
        {"a new transfer",
         [] { onDownloadProgress(nullptr, 0, 0, 0, 0); },
         {"Updating a.pak - 0%"},
         {0}},
    };
    for (const Step& step : steps) {
        // The recording is not cleared between steps, as that would lose the shown state under
        // test; the counts taken here mark where the step's own entries begin.
        const std::size_t textsBefore = dialog.statusTexts().size();
        const std::size_t positionsBefore = dialog.positions().size();
        step.act();
        const auto allTexts = dialog.statusTexts();
        const auto allPositions = dialog.positions();
        EXPECT_EQ(std::vector<std::string>(allTexts.begin() + textsBefore, allTexts.end()),
                  step.texts)
            << step.what;
        EXPECT_EQ(
            std::vector<long long>(allPositions.begin() + positionsBefore, allPositions.end()),
            step.positions)
            << step.what;
    }
}

TEST_F(DownloadProgressTest, TextNamesTheWholeCurrentFileAndIgnoresClientAndUploadCounts) {
    currentFile = "data/my file, v2.pak";
    int marker = 7;
    // 50 of 200 gives 25 %, while the upload pair, 5e8 of 1e9, would give 50 % if the callback
    // mixed them up.
    EXPECT_EQ(onDownloadProgress(&marker, 200, 50, 1e9, 5e8), 0);
    EXPECT_EQ(dialog.statusTexts(),
              std::vector<std::string>{"Updating data/my file, v2.pak - 25%"});
    EXPECT_EQ(dialog.positions(), std::vector<long long>{25});
}

TEST_F(DownloadProgressTest, WithoutAWindowNothingHappensAndTheTransferGoesOn) {
    dialogWindow = nullptr;
    // libcurl aborts a transfer when its progress callback returns anything but 0, so a missing
    // window must still give 0.
    EXPECT_EQ(onDownloadProgress(nullptr, 10, 5, 0, 0), 0);
    EXPECT_TRUE(dialog.calls().empty());
}

}  // namespace
