// The download worker on libcurl's easy interface.
#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "download/build_settings.h"
#include "download/connection_share.h"
#include "download/download_progress.h"
#include "download/download_worker.h"
#include "download/resume_validator.h"
#include "download/transfer_state.h"
#include "update/unique_fd.h"

namespace {

struct EasyHandleRelease {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyHandleRelease>;
struct HeaderListRelease {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, HeaderListRelease>;

// Slower than this for stallSeconds in a row, a transfer fails.
constexpr long MIN_BYTES_PER_SECOND = 1024;

bool isHttps(const std::string& url) {
    return url.rfind("https://", 0) == 0;
}

// The target stream, the bound on what it may receive, and what a resume of
// a part needs.
struct BodySink {
    std::FILE* file = nullptr;
    long long limitBytes = -1;  // negative: no bound
    long long writtenBytes = 0;
    bool limitPassed = false;

    bool mayResume = false;    // a validator path is set: a cut part may stay for a resume
    long long resumeFrom = 0;  // bytes of the part asked to be continued; 0: from the start
    ResponseHead head;
    bool settled = false;          // the response's body has decided what the file holds
    bool appending = false;        // a 206 that continues the part
    bool resumable = false;        // the file holds the body of a response with a validator
    bool badRange = false;         // a 206 for other bytes than asked
    std::string pendingValidator;  // not yet written: the body is not yet worth resuming
    bool validatorOnDisk = false;  // a validator file stands beside the part
};

// A body shorter than this is fetched whole again rather than resumed after a
// kill: most files never cost a validator file then (a create and a delete
// each). A cut that the worker sees still keeps its part at any length.
constexpr long long RESUME_MIN_BYTES = 1 << 20;

void removeIfFile(const std::string& path) {
    std::error_code notAFolder;
    if (!path.empty() && !std::filesystem::is_directory(path, notAFolder)) {
        std::remove(path.c_str());
    }
}

// Writes the pending validator beside the part; a part whose validator cannot
// be written is not resumable.
void keepValidator(BodySink& sink) {
    sink.validatorOnDisk = writeValidator(currentValidatorPath, sink.pendingValidator);
    sink.resumable = sink.validatorOnDisk;
    sink.pendingValidator.clear();
    if (!sink.validatorOnDisk) {
        removeIfFile(currentValidatorPath);
    }
}

// Decides, at the first body byte (or at the end of an empty body), what the
// file holds: a 206 for the bytes asked continues the part; any other body is
// the whole file and replaces the part. The validator is kept only for a 200
// that names one and takes byte ranges. False when the body must not be stored.
bool settleBody(BodySink& sink) {
    sink.settled = true;
    if (sink.resumeFrom > 0 && sink.head.status == 206) {
        if (contentRangeFirst(sink.head.contentRange) != sink.resumeFrom) {
            sink.badRange = true;
            return false;
        }
        sink.appending = true;
        sink.resumable = true;
        sink.writtenBytes = sink.resumeFrom;  // the bound is on the whole body
        return true;
    }
    if (sink.resumeFrom > 0) {
        sink.resumeFrom = 0;
        currentResumeOffset.store(0, std::memory_order_relaxed);
        // On failure freopen has closed the stream.
        sink.file = std::freopen(currentDownloadPath.c_str(), "wb", sink.file);
        if (sink.file == nullptr) {
            return false;
        }
    }
    if (sink.mayResume) {
        const std::string validator = sink.head.status == 200 ? resumeValidator(sink.head) : "";
        sink.resumable = !validator.empty();
        sink.pendingValidator = validator;
        if (sink.validatorOnDisk) {
            // The part's own: replaced by this body's at once, or removed.
            if (sink.resumable) {
                keepValidator(sink);
            } else {
                removeIfFile(currentValidatorPath);
                sink.validatorOnDisk = false;
            }
        }
    }
    return true;
}

// writeToFile within the sink's bound: the bytes up to the bound are stored,
// and a short count fails the transfer.
std::size_t writeWithinLimit(void* data, std::size_t size, std::size_t count, void* sink) {
    auto& body = *static_cast<BodySink*>(sink);
    if (!body.settled && !settleBody(body)) {
        return 0;
    }
    std::size_t accepted = count;
    if (body.limitBytes >= 0 &&
        static_cast<long long>(count) > body.limitBytes - body.writtenBytes) {
        accepted = static_cast<std::size_t>(std::max(body.limitBytes - body.writtenBytes, 0LL));
        body.limitPassed = true;
    }
    std::size_t written = accepted == 0 ? 0 : writeToFile(data, size, accepted, body.file);
    body.writtenBytes += static_cast<long long>(written);
    if (!body.pendingValidator.empty() && body.writtenBytes >= RESUME_MIN_BYTES) {
        keepValidator(body);
    }
    return written;
}

std::size_t takeHeader(char* data, std::size_t size, std::size_t count, void* sink) {
    takeHeaderLine(static_cast<BodySink*>(sink)->head, std::string_view(data, size * count));
    return size * count;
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
    if (sink.mayResume) {
        curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, takeHeader);
        curl_easy_setopt(handle, CURLOPT_HEADERDATA, &sink);
    }
    // A length announced past the bound is refused before any byte is stored
    // (for a 206, the rest alone is announced: the write counts the whole).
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

// A broken or stalled connection: the server may well send the rest later.
bool isCut(CURLcode result) {
    return result == CURLE_PARTIAL_FILE || result == CURLE_RECV_ERROR ||
           result == CURLE_SEND_ERROR || result == CURLE_GOT_NOTHING ||
           result == CURLE_OPERATION_TIMEDOUT;
}

// After the transfer: a cut part of a resumable body stays with its
// validator; otherwise nothing of a resume does, and a part no response
// continued is emptied, as a fresh transfer would have left the file.
void settleResume(CURLcode result, BodySink& sink) {
    TransferOutcome& outcome = currentTransferOutcome;
    outcome.resumed = sink.appending;
    if (!sink.mayResume) {
        return;
    }
    const bool unreachable =
        result == CURLE_COULDNT_CONNECT || result == CURLE_COULDNT_RESOLVE_HOST;
    if (!outcome.complete && (isCut(result) || unreachable) && !outcome.bodyLimitPassed) {
        // Nothing arrived for a part: it waits for a server that answers.
        const bool somethingHeld = sink.settled ? sink.resumable && sink.writtenBytes > 0
                                                : sink.resumeFrom > 0 && outcome.httpStatus == 0;
        if (somethingHeld && !sink.pendingValidator.empty()) {
            keepValidator(sink);
        }
        if (somethingHeld && (sink.validatorOnDisk || !sink.settled)) {
            outcome.partKept = true;
            outcome.connectionLost = isCut(result) && result != CURLE_OPERATION_TIMEDOUT;
            return;
        }
    }
    if (sink.validatorOnDisk) {
        removeIfFile(currentValidatorPath);
    }
    if ((!sink.settled && sink.resumeFrom > 0) || sink.badRange) {
        UniqueFile emptied(std::fopen(currentDownloadPath.c_str(), "wb"));
        outcome.resumeRefused = outcome.httpStatus == 416;
    }
}

// Everything but the final flag; the handle and the file are released, file
// first, before it returns.
void transferCurrentFile() {
    currentTransferOutcome = TransferOutcome{};
    currentResumeOffset.store(0, std::memory_order_relaxed);
    // A part with its validator is continued; anything else starts afresh.
    const bool mayResume = !currentValidatorPath.empty();
    std::string validator;
    long long partBytes = 0;
    // Only beside a scratch file can a validator stand: it is written after
    // the scratch file is made and removed before it goes.
    std::error_code noPart;
    const bool scratchFound =
        mayResume && std::filesystem::is_regular_file(currentDownloadPath, noPart);
    if (scratchFound) {
        validator = readValidator(currentValidatorPath);
        partBytes = static_cast<long long>(std::filesystem::file_size(currentDownloadPath, noPart));
        if (noPart || validator.empty()) {
            partBytes = 0;
        }
    }
    if (partBytes == 0) {
        if (scratchFound) {
            removeIfFile(currentValidatorPath);
        }
        // Only a file is deleted: a folder of that name stays, and the open fails.
        removeIfFile(currentDownloadPath);
    }
    EasyHandle handle(curl_easy_init());
    if (handle == nullptr) {
        currentTransferOutcome.failure = "no transfer handle";
        return;
    }
    UniqueFile file(std::fopen(currentDownloadPath.c_str(), partBytes > 0 ? "ab" : "wb"));
    if (file == nullptr) {
        const int failure = errno;
        currentTransferOutcome.failure = std::strerror(failure);
        showFileInUseMessage(failure);
        return;
    }
    BodySink sink;
    sink.file = file.get();
    sink.limitBytes = currentBodyLimitBytes;
    sink.mayResume = mayResume;
    sink.resumeFrom = partBytes;
    sink.validatorOnDisk = partBytes > 0;
    setTransferOptions(handle.get(), sink);
    // "Range: bytes=N-", honoured only while the server's file is the one the part came from.
    const std::string range = std::to_string(partBytes) + "-";
    const std::string ifRange = "If-Range: " + validator;
    HeaderList headers;
    if (partBytes > 0) {
        headers.reset(curl_slist_append(nullptr, ifRange.c_str()));
        curl_easy_setopt(handle.get(), CURLOPT_RANGE, range.c_str());
        curl_easy_setopt(handle.get(), CURLOPT_HTTPHEADER, headers.get());
        currentResumeOffset.store(partBytes, std::memory_order_relaxed);
    }
    CURLcode result = curl_easy_perform(handle.get());
    long status = 0;
    curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &status);
    // An empty body settles the file too: a 200 without bytes replaces the part.
    if (!sink.settled && result == CURLE_OK && status >= 200 && status < 400 && sink.file) {
        settleBody(sink);
    }
    file.release();
    // A full disk may show only when the stream's buffer is flushed.
    if (sink.file != nullptr && std::fclose(sink.file) != 0 && result == CURLE_OK) {
        result = CURLE_WRITE_ERROR;
    }
    recordOutcome(handle.get(), result, sink);
    settleResume(result, sink);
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
