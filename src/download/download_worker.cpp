// What the libcurl and the WinHTTP worker share: the file-in-use message and the stream callbacks.
#include "download/download_worker.h"

#include <cerrno>
#include <cstdio>
#include <string>

#include "app/dialog.h"
#include "download/transfer_state.h"

std::string cannotWriteReason(int errorNumber) {
    switch (errorNumber) {
        case ENAMETOOLONG:
            return "Its name is too long.";
        case ENOTDIR:
            return "A file stands where one of its folders should be.";
        case EISDIR:
            return "A folder of that name is in the way.";
        case ENOSPC:
            return "The disk is full.";
        case EROFS:
            return "The disk is read-only.";
        default:
            // Also EACCES: what a file held open by the game gives on Windows.
            return "The file is in use.  Please close the game first to prevent this problem.";
    }
}

void showFileInUseMessage(int errorNumber) {
    std::string text =
        "Cannot open the file " + currentFile + " for writing.  " + cannotWriteReason(errorNumber);
    showMessageBox(nullptr, text.c_str(), "Updating Error", MESSAGE_BOX_OK);
}

std::size_t writeToFile(void* data, std::size_t size, std::size_t count, void* stream) {
    return std::fwrite(data, size, count, static_cast<std::FILE*>(stream));
}

std::size_t readFromFile(void* buffer, std::size_t size, std::size_t count, void* stream) {
    return std::fread(buffer, size, count, static_cast<std::FILE*>(stream));
}
