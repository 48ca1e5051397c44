// One transfer of the Windows download worker, for the Linux build's tests of it under Wine.
// Usage: worker_probe.exe URL NAME DOWNLOAD_PATH BODY_LIMIT STALL_SECONDS
//
// Makes the transfer through fetchNow with a recording dialog in place of the
// window, shows the file-in-use box as the run does, and prints what the run
// would see: "outcome COMPLETE LIMIT
// STATUS", "failure TEXT", one "position N" and "text TEXT" per progress call,
// and one "box TEXT" per message box.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/build_settings.h"
#include "download/download_worker.h"
#include "download/transfer_state.h"
#include "download/transfers.h"
#include "window/dialog.h"
#include "window/dialog_recording.h"

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr,
                     "usage: worker_probe URL NAME DOWNLOAD_PATH BODY_LIMIT STALL_SECONDS\n");
        return 2;
    }
    static RecordingDialog dialog;
    dialogWindow = &dialog;
    setMessageBoxHost(&dialog);
    TransferRequest request;
    request.url = argv[1];
    request.name = argv[2];
    request.downloadPath = argv[3];
    request.bodyLimitBytes = std::atoll(argv[4]);
    buildSettings().stallSeconds = std::atol(argv[5]);
    currentFile = request.name;

    const TransferOutcome outcome = fetchNow(request);
    if (outcome.fileRefused) {
        showFileInUseMessage(outcome.writeFailure);
    }
    std::printf("done 1\n");
    std::printf("outcome %d %d %ld\n", outcome.complete ? 1 : 0, outcome.bodyLimitPassed ? 1 : 0,
                outcome.httpStatus);
    std::printf("failure %s\n", outcome.failure.c_str());
    for (const DialogCall& call : dialog.calls()) {
        if (call.kind == DialogCall::POSITION) {
            std::printf("position %lld\n", call.value);
        } else if (call.kind == DialogCall::TEXT) {
            std::printf("text %s\n", call.text.c_str());
        } else if (call.kind == DialogCall::MESSAGE_BOX) {
            std::printf("box %s|%s\n", call.text.c_str(), call.caption.c_str());
        }
    }
    return 0;
}
