// What the updater window shows after the dialog operations, written once for
// every window that draws it (the GTK window, and the Win32 dialog under Wine).
#pragma once

#include "window/dialog.h"

struct WindowContractCase {
    const char* name;
    void (*act)(DialogWindow window);  // from a background thread, as the run calls
    const char* statusText;            // what the status control reads, UTF-8
    int barPercent;                    // how full the bar is
};

inline const WindowContractCase WINDOW_CONTRACT[] = {
    {"TransferProgress", [](DialogWindow w) { showTransferProgress(w, "data/a.pak", 42); },
     "Updating data/a.pak - 42%", 42},
    {"TheLastOfManyReportsStays",
     [](DialogWindow w) {
         for (int percent = 0; percent <= 100; ++percent) {
             showTransferProgress(w, "a.pak", percent);
         }
     },
     "Updating a.pak - 100%", 100},
    {"TheRunsTextLeavesTheBar",
     [](DialogWindow w) {
         showTransferProgress(w, "a.pak", 100);
         showTransferStatus(w, "b.pak", 0);
     },
     "Updating b.pak - 0%", 100},
    {"RangeAndPosition",
     [](DialogWindow w) {
         sendDialogItemMessage(w, PROGRESS_BAR_ID, PROGRESS_SET_RANGE, 0, 200 << 16);
         sendDialogItemMessage(w, PROGRESS_BAR_ID, PROGRESS_SET_POS, 50, 0);
         setDialogItemText(w, STATUS_TEXT_ID, "Waiting for another update");
     },
     "Waiting for another update", 25},
    {"APositionPastTheRangeIsHeldInIt",
     [](DialogWindow w) {
         sendDialogItemMessage(w, PROGRESS_BAR_ID, PROGRESS_SET_RANGE, 0, 100 << 16);
         sendDialogItemMessage(w, PROGRESS_BAR_ID, PROGRESS_SET_POS, 250, 0);
         setDialogItemText(w, PROGRESS_BAR_ID, "the bar's own text is never shown");
         setDialogItemText(w, STATUS_TEXT_ID, "Checking");
     },
     "Checking", 100},
    {"ANameIsShownAsItsCharacters",
     [](DialogWindow w) { showTransferProgress(w, "d\xc3\xa9j\xc3\xa0 vu.pak", 3); },
     "Updating d\xc3\xa9j\xc3\xa0 vu.pak - 3%", 3},
};
