#include "download/download_progress.h"

#include <cmath>
#include <string>

#include "download/transfer_state.h"
#include "window/dialog.h"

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
    showTransferProgress(dialogWindow, currentFile, downloadPercent(dltotal, dlnow));
    return 0;  // showTransferProgress lets nothing unwind through libcurl
}
