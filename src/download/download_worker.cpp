// What the libcurl and the WinHTTP worker share: the file-in-use message, the stream callbacks,
// and the Parts' routine of one transfer.
#include "download/download_worker.h"

#include <cstdio>
#include <string>

#include "download/transfer_state.h"
#include "download/transfers.h"
#include "window/dialog.h"

// Only a refused file is reported here; an HTTP error or a cut connection ends silently and shows
// only in the file left behind. currentFile serves as both path and shown name.
void downloadCurrentFile(void* /*argument*/) {
    try {
        TransferRequest request;
        request.url = currentUrl;
        request.downloadPath = currentFile;
        request.name = currentFile;
        const TransferOutcome outcome = fetchNow(std::move(request));
        if (outcome.fileRefused) {
            showFileInUseMessage(outcome.writeFailure);
        }
    } catch (...) {
        // Out of memory: the file shows what was written; the run must still go on.
    }
    // Outside the try block, so a caught exception still reaches it. A thread that loads true with
    // acquire also sees everything written before this store.
    downloadDone.store(true, std::memory_order_release);
}

std::string cannotWriteReason(WriteFailure failure) {
    switch (failure) {
        case WriteFailure::NAME_TOO_LONG:
            return "Its name is too long.";
        case WriteFailure::NOT_A_FOLDER:
            return "A file stands where one of its folders should be.";
        case WriteFailure::FOLDER_IN_THE_WAY:
            return "A folder of that name is in the way.";
        case WriteFailure::DISK_FULL:
            return "The disk is full.";
        case WriteFailure::READ_ONLY_DISK:
            return "The disk is read-only.";
        case WriteFailure::ACCESS_DENIED:
            return "Access to it is denied: the file or its folder is read-only for you.";
        case WriteFailure::IN_USE:
            break;
    }
    // IN_USE breaks out of the switch to here, as would a value matching no enumerator.
    return "The file is in use.  Please close the game first to prevent this problem.";
}

// Names the global currentFile, which must still be the refused file when this is called.
void showFileInUseMessage(WriteFailure failure) {
    std::string text =
        "Cannot open the file " + currentFile + " for writing.  " + cannotWriteReason(failure);
    showMessageBox(nullptr, text.c_str(), "Updating Error", MESSAGE_BOX_OK);
}

// Returns items, not bytes: the two agree only while size is 1, as libcurl passes it. A smaller
// count makes libcurl fail the transfer.
std::size_t writeToFile(void* data, std::size_t size, std::size_t count, void* stream) {
    return std::fwrite(data, size, count, static_cast<std::FILE*>(stream));
}

// A result of 0 means end of file or a read error alike.
std::size_t readFromFile(void* buffer, std::size_t size, std::size_t count, void* stream) {
    return std::fread(buffer, size, count, static_cast<std::FILE*>(stream));
}
