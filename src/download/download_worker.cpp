#include "download/download_worker.h"

#include <curl/curl.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "app/dialog.h"
#include "download/build_settings.h"
#include "download/connection_share.h"
#include "download/download_progress.h"
#include "download/transfer_state.h"
#include "update/unique_fd.h"

namespace {

struct EasyHandleRelease {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyHandleRelease>;

bool isHttps(const std::string& url) {
    return url.rfind("https://", 0) == 0;
}

void setTransferOptions(CURL* handle, std::FILE* file) {
    curl_easy_setopt(handle, CURLOPT_URL, currentUrl.c_str());
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, file);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, writeToFile);
    curl_easy_setopt(handle, CURLOPT_READFUNCTION, readFromFile);
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    // The double-based progress callback is what the progress display is built on.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    curl_easy_setopt(handle, CURLOPT_PROGRESSFUNCTION, onDownloadProgress);
#pragma GCC diagnostic pop
    curl_easy_setopt(handle, CURLOPT_PROGRESSDATA, nullptr);
    curl_easy_setopt(handle, CURLOPT_FAILONERROR, 1L);
    shareConnections(handle);

    // A server that stops sending must not hold the updater for ever.
    const BuildSettings& settings = buildSettings();
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, settings.stallSeconds);
    if (isHttps(currentUrl) && !settings.caFile.empty()) {
        curl_easy_setopt(handle, CURLOPT_CAINFO, settings.caFile.c_str());
    }
}

// Everything but the final flag; the handle and the file are released, file
// first, before it returns.
void transferCurrentFile() {
    // Only a file is deleted: a folder of that name stays, and the open fails.
    std::error_code notAFolder;
    if (!std::filesystem::is_directory(currentDownloadPath, notAFolder)) {
        std::remove(currentDownloadPath.c_str());
    }
    EasyHandle handle(curl_easy_init());
    if (handle == nullptr) {
        return;
    }
    UniqueFile file(std::fopen(currentDownloadPath.c_str(), "wb"));
    if (file == nullptr) {
        showFileInUseMessage();
        return;
    }
    setTransferOptions(handle.get(), file.get());
    curl_easy_perform(handle.get());
    file.reset();
}

}  // namespace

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

void downloadCurrentFile(void* /*argument*/) {
    try {
        transferCurrentFile();
    } catch (...) {
        // Out of memory: the file shows what was written; the run must still go on.
    }
    downloadDone.store(true, std::memory_order_release);
    downloadDone.notify_one();  // a global: still there however soon the run goes on
}
