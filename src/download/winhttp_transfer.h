// One transfer over WinHTTP on the calling thread (download_worker_winhttp.cpp), for the engine's
// worker threads (transfer_engine_win32.cpp).
#pragma once

#include "download/transfer_engine.h"

// Runs the transfer to its end and leaves how it ended in transfer.result.
// A stop requested meanwhile ends it at the next piece of its body.
void runWinHttpTransfer(Transfer& transfer);
