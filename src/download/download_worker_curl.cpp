// The download worker on libcurl's easy interface.
#include <curl/curl.h>
#include <pthread.h>
#include <signal.h>

#include <memory>
#include <string>
#include <string_view>

#include "download/body_sink.h"
#include "download/build_settings.h"
#include "download/connection_share.h"
#include "download/download_progress.h"
#include "download/download_worker.h"
#include "download/server_stall.h"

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

// A peer that closes the connection must not end the updater with SIGPIPE.
// Blocked on the worker's thread, the signal a write to such a socket raises
// stays pending there and the write fails with EPIPE; curl's own guard (two
// to four sigaction calls around every step of every transfer) is not needed.
bool blockBrokenPipeSignal() {
    sigset_t brokenPipe;
    sigemptyset(&brokenPipe);
    sigaddset(&brokenPipe, SIGPIPE);
    return pthread_sigmask(SIG_BLOCK, &brokenPipe, nullptr) == 0;
}

bool isHttps(const std::string& url) {
    return url.rfind("https://", 0) == 0;
}

// The bytes up to the sink's bound are stored, and a short count fails the transfer.
std::size_t writeWithinLimit(void* data, std::size_t size, std::size_t count, void* sink) {
    auto& body = *static_cast<BodySink*>(sink);
    if (!body.settled && !settleBody(body)) {
        return 0;
    }
    const long long before = body.writtenBytes;
    storeWithinBound(body, static_cast<const char*>(data), size * count);
    return static_cast<std::size_t>(body.writtenBytes - before);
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
    // Once per thread (the worker is one thread for every transfer).
    thread_local const bool signalBlocked = blockBrokenPipeSignal();
    if (signalBlocked) {
        curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    }

    // A server that stops sending, or sends a few bytes now and then, must not
    // hold the updater (and the game) for ever.
    const BuildSettings& settings = buildSettings();
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, MIN_BYTES_PER_SECOND);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, settings.stallSeconds);
    if (isHttps(currentUrl) && !settings.caFile.empty()) {
        curl_easy_setopt(handle, CURLOPT_CAINFO, settings.caFile.c_str());
    }
    // Every transfer reads its status line: a 206 is judged against what was asked.
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, takeHeader);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &sink);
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
    outcome.complete =
        result == CURLE_OK && success && !outcome.bodyLimitPassed && sink.refusal.empty();
    if (outcome.complete) {
        return;
    }
    if (!sink.refusal.empty()) {
        outcome.failure = sink.refusal;
    } else if (outcome.bodyLimitPassed) {
        outcome.failure = boundFailure(sink.limitBytes);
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

// How a failed transfer ended, as far as a resume cares.
TransferEnd transferEnd(CURLcode result) {
    if (result == CURLE_OPERATION_TIMEDOUT) {
        return TransferEnd::STALLED;
    }
    if (isCut(result)) {
        return TransferEnd::CUT;
    }
    if (result == CURLE_COULDNT_CONNECT || result == CURLE_COULDNT_RESOLVE_HOST) {
        return TransferEnd::UNREACHABLE;
    }
    return TransferEnd::OTHER;
}

}  // namespace

// Everything but the final flag; the file is closed before it returns.
void transferCurrentFile() {
    const PartStart start = startPart();
    // One handle per thread, reset to the defaults before each transfer: every
    // transfer sets the same options as on a handle of its own, and curl's
    // state for running one (its event loop, a socket pair) is made once.
    thread_local EasyHandle handle;
    if (handle == nullptr) {
        handle.reset(curl_easy_init());  // tried again at the next transfer when it fails
    }
    if (handle == nullptr) {
        currentTransferOutcome.failure = "no transfer handle";
        return;
    }
    curl_easy_reset(handle.get());
    BodySink sink;
    if (!openBody(start, sink)) {
        return;
    }
    setTransferOptions(handle.get(), sink);
    // "Range: bytes=N-", honoured only while the server's file is the one the part came from.
    const std::string range = std::to_string(start.partBytes) + "-";
    const std::string ifRange = "If-Range: " + start.validator;
    HeaderList headers;
    if (start.partBytes > 0) {
        headers.reset(curl_slist_append(nullptr, ifRange.c_str()));
        curl_easy_setopt(handle.get(), CURLOPT_RANGE, range.c_str());
        curl_easy_setopt(handle.get(), CURLOPT_HTTPHEADER, headers.get());
        currentResumeOffset.store(start.partBytes, std::memory_order_relaxed);
    }
    CURLcode result = curl_easy_perform(handle.get());
    long status = 0;
    curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &status);
    // An empty body settles the file too: a 200 without bytes replaces the part.
    if (!sink.settled && result == CURLE_OK && status >= 200 && status < 400 && sink.file) {
        settleBody(sink);
    }
    if (!closeBody(sink) && result == CURLE_OK) {
        result = CURLE_WRITE_ERROR;
    }
    recordOutcome(handle.get(), result, sink);
    const TransferEnd end = transferEnd(result);
    if (end == TransferEnd::STALLED) {
        markServerStalled();
    }
    settleResume(end, sink, currentTransferOutcome);
}
