#include "download/download_progress.h"

#include <cmath>
#include <string>

#include "download/transfer_state.h"
#include "window/dialog.h"

namespace {
constexpr std::intptr_t PROGRESS_RANGE_0_TO_100 = 0x640000;  // high word max, low word min
}

std::int32_t downloadPercent(double dltotal, double dlnow) {
    if (!(dltotal > 0.0)) {
        return 0;  // also a NaN total: a division would give no usable number
    }
    double percent = dlnow * 100.0 / dltotal;
    if (std::isnan(percent) || percent <= 0.0) {
        return 0;
    }
    if (percent >= 100.0) {
        return 100;
    }
    return static_cast<std::int32_t>(percent);  // truncation toward zero, in range here
}

int onDownloadProgress(void* /*clientp*/, double dltotal, double dlnow, double /*ultotal*/,
                       double /*ulnow*/) {
    sendDialogItemMessage(dialogWindow, PROGRESS_BAR_ID, PROGRESS_SET_RANGE, 0,
                          PROGRESS_RANGE_0_TO_100);
    std::int32_t percent = downloadPercent(dltotal, dlnow);
    sendDialogItemMessage(dialogWindow, PROGRESS_BAR_ID, PROGRESS_SET_POS,
                          static_cast<std::uintptr_t>(percent), 0);
    try {
        // std::to_string writes an int exactly as a classic-locale stream does.
        std::string text = "Updating " + currentFile + " - " + std::to_string(percent) + "%";
        setDialogItemText(dialogWindow, STATUS_TEXT_ID, text.c_str());
    } catch (...) {
        // Out of memory for the text: nothing may unwind through libcurl.
    }
    return 0;
}
