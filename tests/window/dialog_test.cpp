// The dialog operations as a backend is told them: control ids and bar
// messages decoded into the status, the bar's fill, the end and the error box.
#include "window/dialog.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "window/dialog_recording.h"

namespace {

// Packs both ends the way the range message carries them: low in the bottom 16 bits, high above.
// range(0, 200) is 200 << 16, or 13107200. Both ends must lie in 0 to 65535, since a larger or
// negative low would spill into the bits of high.
constexpr std::intptr_t range(int low, int high) {
    return static_cast<std::intptr_t>(high) << 16 | low;
}

// A negative value wraps when it becomes unsigned, so -5 travels as the largest uintptr_t minus 4.
// The case that expects -5 to give an empty bar therefore needs the receiver to read it as signed
// again.
void position(DialogWindow window, int value) {
    sendDialogItemMessage(window, PROGRESS_BAR_ID, PROGRESS_SET_POS,
                          static_cast<std::uintptr_t>(static_cast<std::intptr_t>(value)), 0);
}

// One line per call the backend received.
std::vector<std::string> told(const RecordingDialog& dialog) {
    // Keeps the order of the calls, so a test also checks which came first. A text line holds the
    // whole text and then its parts, as in "status Updating a.pak - 7% [Updating a.pak|7]". An
    // empty text leaves two spaces after "status".
    std::vector<std::string> lines;
    for (const DialogCall& call : dialog.calls()) {
        switch (call.kind) {
            case DialogCall::TEXT:
                lines.push_back("status " + call.text + " [" + call.status.subject + "|" +
                                std::to_string(call.status.percent) + "]");
                break;
            case DialogCall::POSITION:
                lines.push_back("bar " + std::to_string(call.value));
                break;
            case DialogCall::END:
                lines.push_back("end " + std::to_string(call.value));
                break;
            case DialogCall::MESSAGE_BOX:
                lines.push_back("box " + call.text + "|" + call.caption);
                break;
        }
    }
    return lines;
}

// One row of the table: act drives the window, and expected is the complete list of lines that
// told() must give afterwards, so an unexpected extra call fails too.
struct Case {
    const char* what;
    std::function<void(DialogWindow)> act;
    std::vector<std::string> expected;
};

TEST(DialogOperations, TellTheBackendWhatTheWindowShows) {
    const Case cases[] = {
        {"range and position give the fill",
         [](DialogWindow w) {
             // Setting the range already tells the fill, 0. Position 50 of 200 then gives 25, so
             // the backend gets percents and not raw positions.
             sendDialogItemMessage(w, PROGRESS_BAR_ID, PROGRESS_SET_RANGE, 0, range(0, 200));
             position(w, 50);
         },
         {"bar 0", "bar 25"}},
        {"a range that does not start at zero",
         [](DialogWindow w) {
             // The fill counts from the low end: (100 - 50) / (150 - 50) is 50 percent.
             sendDialogItemMessage(w, PROGRESS_BAR_ID, PROGRESS_SET_RANGE, 0, range(50, 150));
             position(w, 100);
         },
         {"bar 0", "bar 50"}},
        {"positions outside the range are held within it",
         [](DialogWindow w) {
             // No range is set here, so this also fixes the starting range as 0 to 100.
             position(w, 250);
             position(w, -5);
         },
         {"bar 100", "bar 0"}},
        {"an empty range is an empty bar",
         [](DialogWindow w) {
             // High minus low is 0, which must not become a divisor. Both calls come out as fill
             // 0, and the second is not told again.
             sendDialogItemMessage(w, PROGRESS_BAR_ID, PROGRESS_SET_RANGE, 0, range(5, 5));
             position(w, 5);
         },
         {"bar 0"}},
        {"the same fill is told once",
         [](DialogWindow w) {
             position(w, 30);
             // Setting the range must keep the position. A reset to 0 would add a "bar 0" and then
             // another "bar 30".
             sendDialogItemMessage(w, PROGRESS_BAR_ID, PROGRESS_SET_RANGE, 0, range(0, 100));
             position(w, 30);
         },
         {"bar 30"}},
        {"other controls and other messages show nothing",
         [](DialogWindow w) {
             // Only a text for the status id and a range or position for the bar id count. Each of
             // these three calls gets the id or the message wrong.
             setDialogItemText(w, PROGRESS_BAR_ID, "the bar's own text");
             sendDialogItemMessage(w, STATUS_TEXT_ID, PROGRESS_SET_POS, 5, 0);
             sendDialogItemMessage(w, PROGRESS_BAR_ID, 0x0404, 5, 0);  // a step, never sent
         },
         {}},
        {"a text is a subject without a percent, told once",
         [](DialogWindow w) {
             setDialogItemText(w, STATUS_TEXT_ID, "Checking");
             setDialogItemText(w, STATUS_TEXT_ID, "Checking");
             // A null text counts as the empty text. It differs from "Checking", so it is told,
             // with -1 for no percent.
             setDialogItemText(w, STATUS_TEXT_ID, nullptr);
         },
         {"status Checking [Checking|-1]", "status  [|-1]"}},
        {"a transfer's status comes in its parts and leaves the bar",
         [](DialogWindow w) { showTransferStatus(w, "data/a.pak", 42); },
         {"status Updating data/a.pak - 42% [Updating data/a.pak|42]"}},
        {"a transfer's progress: the bar, then its status",
         [](DialogWindow w) {
             showTransferProgress(w, "a.pak", 7);
             showTransferProgress(w, "a.pak", 7);
             // This changes the text alone and leaves the bar at 7. The next call compares with
             // the latest text, not with all earlier ones, so its status is told a second time.
             showTransferStatus(w, "b.pak", 0);
             showTransferProgress(w, "a.pak", 7);  // the text again, the bar is as it was
         },
         {"bar 7", "status Updating a.pak - 7% [Updating a.pak|7]",
          "status Updating b.pak - 0% [Updating b.pak|0]",
          "status Updating a.pak - 7% [Updating a.pak|7]"}},
        {"a percent past the ends is held within them",
         [](DialogWindow w) {
             // The limit applies before the percent is used, so the bar and the text agree: 130
             // shows as 100 in both.
             showTransferProgress(w, "a.pak", 130);
             showTransferProgress(w, "a.pak", -3);
         },
         {"bar 100", "status Updating a.pak - 100% [Updating a.pak|100]", "bar 0",
          "status Updating a.pak - 0% [Updating a.pak|0]"}},
        {"the end", [](DialogWindow w) { endDialog(w, 3); }, {"end 3"}},
        {"the box goes to its host, without an owner",
         [](DialogWindow) {
             // The box takes no window from the case. It reaches the recording only because the
             // loop below has set that as the host.
             showMessageBox(nullptr, "Cannot open the file a.pak for writing.", "Updating Error",
                            MESSAGE_BOX_OK);
         },
         {"box Cannot open the file a.pak for writing.|Updating Error"}},
        {"no window, nothing told",
         [](DialogWindow) {
             // Every call here passes null in place of the recording, so the expected list stays
             // empty.
             setDialogItemText(nullptr, STATUS_TEXT_ID, "Checking");
             position(nullptr, 5);
             showTransferProgress(nullptr, "a.pak", 5);
             endDialog(nullptr, 0);
         },
         {}},
    };
    for (const Case& c : cases) {
        RecordingDialog dialog;
        setMessageBoxHost(&dialog);
        c.act(&dialog);
        // The host is a plain pointer to a local of this loop pass, so it is cleared before that
        // local goes away.
        setMessageBoxHost(nullptr);
        EXPECT_EQ(told(dialog), c.expected) << c.what;
    }
}

TEST(DialogOperations, AnotherWindowIsToldEverythingAnew) {
    RecordingDialog first;
    RecordingDialog second;
    // Returning to the first window shows that only the latest window's state is remembered: its
    // text and fill are told again although it has shown both before.
    for (DialogWindow window : {&first, &second, &first}) {
        setDialogItemText(window, STATUS_TEXT_ID, "Checking");
        position(window, 10);
    }
    EXPECT_EQ(told(first), (std::vector<std::string>{"status Checking [Checking|-1]", "bar 10",
                                                     "status Checking [Checking|-1]", "bar 10"}));
    EXPECT_EQ(told(second), (std::vector<std::string>{"status Checking [Checking|-1]", "bar 10"}));

    // A window made anew at the same address: forgetting lets it be told again.
    forgetShownDialogState();
    setDialogItemText(&first, STATUS_TEXT_ID, "Checking");
    // Four calls from the loop and one new one. The first window was also the last one told
    // "Checking", so without the forgetting the count would stay at 4.
    EXPECT_EQ(told(first).size(), 5u);
}

// The call runs on the test's own thread, so a box that waited for an answer would hang the test
// here.
TEST(DialogOperations, WithoutAHostTheBoxReturnsAtOnce) {
    RecordingDialog dialog;
    setMessageBoxHost(nullptr);
    showMessageBox(nullptr, "text", "Updating Error", MESSAGE_BOX_OK);
    EXPECT_TRUE(dialog.calls().empty());
}

}  // namespace
