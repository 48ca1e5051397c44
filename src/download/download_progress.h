// The progress display of a transfer: the bar and the status text follow libcurl's counts.
#pragma once

#include <cstdint>

// The whole percentage of dlnow in dltotal: multiplied before divided,
// truncated toward zero, kept within 0..100. 0 while dltotal is 0 (size not
// yet known, or never announced) and for counts that are not numbers.
std::int32_t downloadPercent(double dltotal, double dlnow);

// libcurl's progress callback in the form of CURLOPT_PROGRESSFUNCTION, for
// the piece path's ranges (the run's transfers report through
// transfer_engine.h): sets the bar's range to 0..100 and its position to the
// percentage, and the status text to "Updating <currentFile> - <percentage>%". clientp and
// the upload counts are not used. Always returns 0: never aborts the transfer.
int onDownloadProgress(void* clientp, double dltotal, double dlnow, double ultotal, double ulnow);
