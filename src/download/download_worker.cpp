// What the libcurl and the WinHTTP worker share: the file-in-use message and the stream callbacks.
#include "download/download_worker.h"

#include <cstdio>
#include <string>

#include "app/dialog.h"
#include "download/transfer_state.h"

void showFileInUseMessage() {
    std::string text = "Cannot open the file " + currentFile +
                       " for writing.  The file is in use.  Please close the game first to "
                       "prevent this problem.";
    showMessageBox(nullptr, text.c_str(), "Updating Error", MESSAGE_BOX_OK);
}

std::size_t writeToFile(void* data, std::size_t size, std::size_t count, void* stream) {
    return std::fwrite(data, size, count, static_cast<std::FILE*>(stream));
}

std::size_t readFromFile(void* buffer, std::size_t size, std::size_t count, void* stream) {
    return std::fread(buffer, size, count, static_cast<std::FILE*>(stream));
}
