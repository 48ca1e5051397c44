// One transfer on libcurl's easy handle, as the multi engine runs it.
#include <curl/curl.h>

#include <string>
#include <string_view>

#include "download/curl_server_rules.h"
#include "download/curl_transfer.h"
#include "download/download_worker.h"
#include "download/server_stall.h"

namespace {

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

int onProgress(void* transfer, curl_off_t totalBytes, curl_off_t receivedBytes,
               curl_off_t /*uploadTotal*/, curl_off_t /*uploaded*/) {
    reportTransferProgress(*static_cast<Transfer*>(transfer), static_cast<double>(totalBytes),
                           static_cast<double>(receivedBytes));
    return 0;
}

void setTransferOptions(CURL* handle, BodySink& sink, Transfer& transfer) {
    const std::string& url = transfer.request.url;
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, writeWithinLimit);
    curl_easy_setopt(handle, CURLOPT_READFUNCTION, readFromFile);
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_FAILONERROR, 1L);
    // The engine's thread blocks SIGPIPE itself.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    // HTTP/2 where an https server offers it (ALPN): every transfer on one
    // connection. A new transfer waits for that connection to say whether it
    // multiplexes rather than opening one more.
    curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));

    applyServerRules(handle, url);
    if (isHttpsUrl(url)) {
        curl_easy_setopt(handle, CURLOPT_PIPEWAIT, 1L);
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

void recordOutcome(CURL* handle, CURLcode result, const BodySink& sink, TransferOutcome& outcome) {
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
           result == CURLE_OPERATION_TIMEDOUT || result == CURLE_HTTP2 ||
           result == CURLE_HTTP2_STREAM;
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

bool beginCurlTransfer(CurlTransfer& state) {
    Transfer& transfer = *state.transfer;
    const PartStart start = startPart(transfer);
    if (!openBody(transfer, start, state.sink)) {
        return false;
    }
    setTransferOptions(state.handle, state.sink, transfer);
    // "Range: bytes=N-", honoured only while the server's file is the one the part came from.
    if (start.partBytes > 0) {
        state.range = std::to_string(start.partBytes) + "-";
        const std::string ifRange = "If-Range: " + start.validator;
        state.headers.reset(curl_slist_append(nullptr, ifRange.c_str()));
        curl_easy_setopt(state.handle, CURLOPT_RANGE, state.range.c_str());
        curl_easy_setopt(state.handle, CURLOPT_HTTPHEADER, state.headers.get());
        transfer.heldBytes.store(start.partBytes, std::memory_order_relaxed);
    }
    return true;
}

void endCurlTransfer(CurlTransfer& state, CURLcode result) {
    BodySink& sink = state.sink;
    TransferOutcome& outcome = state.transfer->result;
    long status = 0;
    curl_easy_getinfo(state.handle, CURLINFO_RESPONSE_CODE, &status);
    // An empty body settles the file too: a 200 without bytes replaces the part.
    if (!sink.settled && result == CURLE_OK && status >= 200 && status < 400 &&
        (sink.file != nullptr || sink.inMemory)) {
        settleBody(sink);
    }
    if (!closeBody(sink) && result == CURLE_OK) {
        result = CURLE_WRITE_ERROR;
    }
    recordOutcome(state.handle, result, sink, outcome);
    const TransferEnd end = transferEnd(result);
    if (end == TransferEnd::STALLED) {
        markServerStalled();
    }
    settleResume(end, sink, outcome);
}

void stopCurlTransfer(CurlTransfer& state) {
    closeBody(state.sink);
    curl_easy_getinfo(state.handle, CURLINFO_RESPONSE_CODE, &state.transfer->result.httpStatus);
    settleStopped(state.sink, state.transfer->result);
}

bool curlTransferAnswered(const CurlTransfer& state) {
    return state.sink.head.status != 0;
}

void skipStartedCurlTransfer(CurlTransfer& state) {
    closeBody(state.sink);
    state.transfer->result.failure = SERVER_STALLED_FAILURE;
    settleResume(TransferEnd::STALLED, state.sink, state.transfer->result);
}
