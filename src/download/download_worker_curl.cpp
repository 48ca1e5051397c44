// The download worker on libcurl's easy interface.
#include <curl/curl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "download/build_settings.h"
#include "download/connection_share.h"
#include "download/download_progress.h"
#include "download/download_worker.h"
#include "download/transfer_state.h"
#include "update/unique_fd.h"

namespace {

struct EasyHandleRelease {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyHandleRelease>;

// Slower than this for stallSeconds in a row, a transfer fails.
constexpr long MIN_BYTES_PER_SECOND = 1024;

bool isHttps(const std::string& url) {
    return url.rfind("https://", 0) == 0;
}

// The target stream and the bound on what it may receive.
struct BodySink {
    std::FILE* file;
    long long limitBytes;  // negative: no bound
    long long writtenBytes = 0;
    bool limitPassed = false;
};

// writeToFile within the sink's bound: the bytes up to the bound are stored,
// and a short count fails the transfer.
std::size_t writeWithinLimit(void* data, std::size_t size, std::size_t count, void* sink) {
    auto& body = *static_cast<BodySink*>(sink);
    std::size_t accepted = count;
    if (body.limitBytes >= 0 &&
        static_cast<long long>(count) > body.limitBytes - body.writtenBytes) {
        accepted = static_cast<std::size_t>(body.limitBytes - body.writtenBytes);
        body.limitPassed = true;
    }
    std::size_t written = accepted == 0 ? 0 : writeToFile(data, size, accepted, body.file);
    body.writtenBytes += static_cast<long long>(written);
    return written;
}

void setTransferOptions(CURL* handle, BodySink& sink) {
    curl_easy_setopt(handle, CURLOPT_URL, currentUrl.c_str());
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, writeWithinLimit);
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

    // A server that stops sending, or sends a few bytes now and then, must not
    // hold the updater (and the game) for ever.
    const BuildSettings& settings = buildSettings();
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, MIN_BYTES_PER_SECOND);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, settings.stallSeconds);
    if (isHttps(currentUrl) && !settings.caFile.empty()) {
        curl_easy_setopt(handle, CURLOPT_CAINFO, settings.caFile.c_str());
    }
    // A length announced past the bound is refused before any byte is stored.
    if (sink.limitBytes >= 0) {
        curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE,
                         static_cast<curl_off_t>(sink.limitBytes));
    }
}

void recordOutcome(CURL* handle, CURLcode result, const BodySink& sink) {
    TransferOutcome& outcome = currentTransferOutcome;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &outcome.httpStatus);
    outcome.bodyLimitPassed = sink.limitPassed || result == CURLE_FILESIZE_EXCEEDED;
    const bool success = outcome.httpStatus >= 200 && outcome.httpStatus < 300;
    outcome.complete = result == CURLE_OK && success && !outcome.bodyLimitPassed;
    if (outcome.complete) {
        return;
    }
    if (outcome.bodyLimitPassed) {
        outcome.failure = "more than " + std::to_string(sink.limitBytes) + " bytes";
    } else if (result == CURLE_HTTP_RETURNED_ERROR || (result == CURLE_OK && !success)) {
        outcome.failure = "HTTP " + std::to_string(outcome.httpStatus);
    } else {
        outcome.failure = curl_easy_strerror(result);
    }
}

// Everything but the final flag; the handle and the file are released, file
// first, before it returns.
void transferCurrentFile() {
    currentTransferOutcome = TransferOutcome{};
    // Only a file is deleted: a folder of that name stays, and the open fails.
    std::error_code notAFolder;
    if (!std::filesystem::is_directory(currentDownloadPath, notAFolder)) {
        std::remove(currentDownloadPath.c_str());
    }
    EasyHandle handle(curl_easy_init());
    if (handle == nullptr) {
        currentTransferOutcome.failure = "no transfer handle";
        return;
    }
    UniqueFile file(std::fopen(currentDownloadPath.c_str(), "wb"));
    if (file == nullptr) {
        const int failure = errno;
        currentTransferOutcome.failure = std::strerror(failure);
        showFileInUseMessage(failure);
        return;
    }
    BodySink sink{file.get(), currentBodyLimitBytes};
    setTransferOptions(handle.get(), sink);
    CURLcode result = curl_easy_perform(handle.get());
    // A full disk may show only when the stream's buffer is flushed.
    if (std::fclose(file.release()) != 0 && result == CURLE_OK) {
        result = CURLE_WRITE_ERROR;
    }
    recordOutcome(handle.get(), result, sink);
}

}  // namespace

void downloadCurrentFile(void* /*argument*/) {
    try {
        transferCurrentFile();
    } catch (...) {
        // Out of memory: the file shows what was written; the run must still go on.
    }
    downloadDone.store(true, std::memory_order_release);
    downloadDone.notify_one();  // a global: still there however soon the run goes on
}
