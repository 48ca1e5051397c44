// The download worker on WinHTTP (winhttp_request.h): nothing to ship, the system's proxy
// settings and certificate store.
//
// The same contract as the libcurl worker: a plain GET, redirects not
// followed (the redirect's body is the file), no content decoding, nothing of
// a response with a status of 400 or above written, the progress callback fed
// libcurl's (dltotal, dlnow), the body bound of bodyLimitBytes, and a
// transfer that moves slower than 1 KiB/s for stallSeconds fails (WinHTTP
// itself ends a wait of stallSeconds for the next byte). https always checks
// the server's certificate: no security flag is ever relaxed. A part cut off
// with its validator is continued with Range and If-Range, by the same rules.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "download/body_sink.h"
#include "download/server_stall.h"
#include "download/winhttp_request.h"
#include "download/winhttp_transfer.h"

namespace {

constexpr DWORD READ_CHUNK_BYTES = 64 * 1024;

// How the transfer ended, for the outcome and for what stays of a resume.
enum class End { COMPLETE, ERROR_STATUS, REFUSED, UNREACHABLE, TIMED_OUT, CUT, FAILED, STOPPED };

// One piece of the body into the file within the bound; false ends the transfer.
bool storePiece(BodySink& sink, const char* data, long long bytes, TransferOutcome& outcome) {
    if (!sink.settled && !settleBody(sink)) {
        outcome.failure = sink.refusal.empty() ? std::strerror(errno) : sink.refusal;
        return false;
    }
    if (!storeWithinBound(sink, data, static_cast<std::size_t>(bytes))) {
        outcome.failure = std::strerror(errno);
        return false;  // a short write ends the transfer, as in libcurl
    }
    if (sink.limitPassed) {
        outcome.failure = boundFailure(sink.limitBytes);
        return false;
    }
    return true;
}

// The response body into the sink, with the progress display (the bytes of
// this answer; the display adds a resumed part). What arrived stays in the
// file whatever ends the transfer.
End receiveBody(const HttpResponse& response, BodySink& sink, TransferOutcome& outcome) {
    outcome.httpStatus = response.status();
    if (outcome.httpStatus >= 400) {
        outcome.failure = statusFailure(response);
        return End::ERROR_STATUS;  // nothing of an error response reaches the file
    }
    // A body in memory ends as a resumable file would: its validator counts too.
    if (sink.mayResume || sink.inMemory) {
        const std::string raw = response.rawHeaders();
        for (std::size_t start = 0; start < raw.size();) {
            std::size_t end = raw.find('\n', start);
            end = end == std::string::npos ? raw.size() : end + 1;
            takeHeaderLine(sink.head, std::string_view(raw).substr(start, end - start));
            start = end;
        }
    }
    sink.head.status = outcome.httpStatus;
    const long long announced = response.contentLength();
    const long long before = sink.resumeFrom > 0 && outcome.httpStatus == 206 ? sink.resumeFrom : 0;
    if (sink.limitBytes >= 0 && announced >= 0 && before + announced > sink.limitBytes) {
        sink.limitPassed = true;  // refused before any byte is stored
        outcome.failure = boundFailure(sink.limitBytes);
        return End::FAILED;
    }
    const double total = announced > 0 ? static_cast<double>(announced) : 0.0;
    long long received = 0;
    Transfer& transfer = *sink.transfer;
    reportTransferProgress(transfer, total, 0.0);
    auto chunk = std::make_unique<char[]>(READ_CHUNK_BYTES);
    SpeedFloor speed;
    for (;;) {
        const long long bytesRead =
            response.readPiece(chunk.get(), READ_CHUNK_BYTES, outcome.failure);
        if (bytesRead < 0) {
            return response.timedOut() ? End::TIMED_OUT : End::CUT;
        }
        if (bytesRead == 0) {
            break;
        }
        if (transfer.stopRequested.load(std::memory_order_relaxed)) {
            return End::STOPPED;
        }
        if (!storePiece(sink, chunk.get(), bytesRead, outcome)) {
            return End::FAILED;
        }
        received += bytesRead;
        reportTransferProgress(transfer, total, static_cast<double>(received));
        if (!speed.keepsUp(static_cast<std::uint64_t>(bytesRead))) {
            outcome.failure = SpeedFloor::failureText();
            return End::TIMED_OUT;
        }
    }
    if (announced >= 0 && received < announced) {
        outcome.failure = "the body ended early";
        return End::CUT;
    }
    // An empty body settles the file too: a 200 without bytes replaces the part.
    if (!sink.settled && !settleBody(sink)) {
        outcome.failure = sink.refusal.empty() ? std::strerror(errno) : sink.refusal;
        return End::FAILED;
    }
    return End::COMPLETE;
}

// What a resume makes of how the transfer ended.
TransferEnd transferEnd(End end) {
    switch (end) {
        case End::CUT:
            return TransferEnd::CUT;
        case End::TIMED_OUT:
            return TransferEnd::STALLED;
        case End::UNREACHABLE:
            return TransferEnd::UNREACHABLE;
        default:
            return TransferEnd::OTHER;
    }
}

}  // namespace

void runWinHttpTransfer(Transfer& transfer) {
    const PartStart start = startPart(transfer);
    BodySink sink;
    if (!openBody(transfer, start, sink)) {
        return;
    }
    // "Range: bytes=N-", honoured only while the server's file is the one the part came from.
    std::wstring headers;
    if (start.partBytes > 0) {
        const std::string text = "Range: bytes=" + std::to_string(start.partBytes) +
                                 "-\r\nIf-Range: " + start.validator + "\r\n";
        headers.assign(text.begin(), text.end());
        transfer.heldBytes.store(start.partBytes, std::memory_order_relaxed);
    }
    TransferOutcome outcome;
    End end = End::FAILED;
    {
        HttpResponse response;
        if (sendGet(transfer.request.url, headers, response, outcome.failure)) {
            end = receiveBody(response, sink, outcome);
        } else {
            end = response.unreachable() ? End::UNREACHABLE
                  : response.timedOut()  ? End::TIMED_OUT
                                         : End::CUT;
        }
    }
    outcome.bodyLimitPassed = sink.limitPassed;
    outcome.complete = end == End::COMPLETE && outcome.httpStatus >= 200 &&
                       outcome.httpStatus < 300 && !outcome.bodyLimitPassed;
    if (end == End::COMPLETE && !outcome.complete) {
        outcome.failure = "HTTP " + std::to_string(outcome.httpStatus);
    }
    // A full disk may show only when the stream's buffer is flushed.
    if (!closeBody(sink) && outcome.complete) {
        outcome.complete = false;
        outcome.failure = std::strerror(errno);
    }
    // A stop that came while a wait was still running ends it as stopped, whatever the wait gave.
    if (end == End::STOPPED || transfer.stopRequested.load(std::memory_order_relaxed)) {
        settleStopped(sink, outcome);
        transfer.result = outcome;
        return;
    }
    if (end == End::TIMED_OUT) {
        markServerStalled();
    }
    settleResume(transferEnd(end), sink, outcome);
    transfer.result = outcome;
}
