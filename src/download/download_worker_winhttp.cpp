// The download worker on WinHTTP (winhttp_request.h): nothing to ship, the system's proxy
// settings and certificate store.
//
// The same contract as the libcurl worker: a plain GET, redirects not
// followed (the redirect's body is the file), no content decoding, nothing of
// a response with a status of 400 or above written, the progress callback fed
// libcurl's (dltotal, dlnow), the body bound of currentBodyLimitBytes, and a
// transfer that moves slower than 1 KiB/s for stallSeconds fails (WinHTTP
// itself ends a wait of stallSeconds for the next byte). https always checks
// the server's certificate: no security flag is ever relaxed. A part cut off
// with its validator is continued with Range and If-Range, by the same rules.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "download/download_progress.h"
#include "download/download_worker.h"
#include "download/resume_validator.h"
#include "download/transfer_state.h"
#include "download/winhttp_request.h"
#include "update/unique_fd.h"

namespace {

constexpr DWORD READ_CHUNK_BYTES = 64 * 1024;

std::string moreThan(long long limitBytes) {
    return "more than " + std::to_string(limitBytes) + " bytes";
}

void removeIfFile(const std::string& path) {
    // Only a file is deleted: a folder of that name stays, and the open fails.
    DWORD attributes = GetFileAttributesA(path.c_str());
    if (!path.empty() &&
        (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)) {
        std::remove(path.c_str());
    }
}

// The length of the regular file at path; 0 when it is none.
long long fileLength(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data) ||
        (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return 0;
    }
    return static_cast<long long>((static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) |
                                  data.nFileSizeLow);
}

// How the transfer ended, for the outcome and for what stays of a resume.
enum class End { COMPLETE, ERROR_STATUS, REFUSED, UNREACHABLE, TIMED_OUT, CUT, FAILED };

// The target stream, the bound on what it may receive, and what a resume of
// a part needs: the libcurl worker's rules, step by step.
struct BodySink {
    std::FILE* file = nullptr;
    long long limitBytes = -1;  // negative: no bound
    long long writtenBytes = 0;
    bool limitPassed = false;

    bool mayResume = false;    // a validator path is set: a cut part may stay for a resume
    long long resumeFrom = 0;  // bytes of the part asked to be continued; 0: from the start
    ResponseHead head;
    bool settled = false;    // the response's body has decided what the file holds
    bool appending = false;  // a 206 that continues the part
    bool resumable = false;  // the file holds the body of a response with a validator
    bool badRange = false;   // a 206 for other bytes than asked
};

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
        sink.resumable = !validator.empty() && writeValidator(currentValidatorPath, validator);
        if (!sink.resumable) {
            removeIfFile(currentValidatorPath);
        }
    }
    return true;
}

// One piece of the body into the file within the bound; false ends the transfer.
bool storePiece(BodySink& sink, const char* data, long long bytes, TransferOutcome& outcome) {
    if (!sink.settled && !settleBody(sink)) {
        outcome.failure = sink.badRange ? "the server sent another range" : std::strerror(errno);
        return false;
    }
    long long accepted = bytes;
    if (sink.limitBytes >= 0 && bytes > sink.limitBytes - sink.writtenBytes) {
        accepted = std::max(sink.limitBytes - sink.writtenBytes, 0LL);
        sink.limitPassed = true;
    }
    const auto acceptedBytes = static_cast<std::size_t>(accepted);
    if (acceptedBytes > 0 &&
        writeToFile(const_cast<char*>(data), 1, acceptedBytes, sink.file) != acceptedBytes) {
        outcome.failure = std::strerror(errno);
        return false;  // a short write ends the transfer, as in libcurl
    }
    sink.writtenBytes += accepted;
    if (sink.limitPassed) {
        outcome.failure = moreThan(sink.limitBytes);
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
        outcome.failure = "HTTP " + std::to_string(outcome.httpStatus);
        return End::ERROR_STATUS;  // nothing of an error response reaches the file
    }
    if (sink.mayResume) {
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
        outcome.failure = moreThan(sink.limitBytes);
        return End::FAILED;
    }
    const double total = announced > 0 ? static_cast<double>(announced) : 0.0;
    long long received = 0;
    onDownloadProgress(nullptr, total, 0.0, 0.0, 0.0);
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
        if (!storePiece(sink, chunk.get(), bytesRead, outcome)) {
            return End::FAILED;
        }
        received += bytesRead;
        onDownloadProgress(nullptr, total, static_cast<double>(received), 0.0, 0.0);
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
        outcome.failure = sink.badRange ? "the server sent another range" : std::strerror(errno);
        return End::FAILED;
    }
    return End::COMPLETE;
}

// After the transfer: a cut part of a resumable body stays with its
// validator; otherwise nothing of a resume does, and a part no response
// continued is emptied, as a fresh transfer would have left the file.
void settleResume(End end, const BodySink& sink, TransferOutcome& outcome) {
    outcome.resumed = sink.appending;
    if (!sink.mayResume) {
        return;
    }
    const bool cut = end == End::CUT || end == End::TIMED_OUT;
    if (!outcome.complete && (cut || end == End::UNREACHABLE) && !outcome.bodyLimitPassed) {
        // Nothing arrived for a part: it waits for a server that answers.
        const bool somethingHeld = sink.settled ? sink.resumable && sink.writtenBytes > 0
                                                : sink.resumeFrom > 0 && outcome.httpStatus == 0;
        if (somethingHeld) {
            outcome.partKept = true;
            outcome.connectionLost = end == End::CUT;
            return;
        }
    }
    removeIfFile(currentValidatorPath);
    if ((!sink.settled && sink.resumeFrom > 0) || sink.badRange) {
        UniqueFile emptied(std::fopen(currentDownloadPath.c_str(), "wb"));
        outcome.resumeRefused = outcome.httpStatus == 416;
    }
}

// Everything but the final flag; the request, the connection and the file
// are all released before it returns.
void transferCurrentFile() {
    currentTransferOutcome = TransferOutcome{};
    currentResumeOffset.store(0, std::memory_order_relaxed);
    // A part with its validator is continued; anything else starts afresh.
    const bool mayResume = !currentValidatorPath.empty();
    std::string validator;
    long long partBytes = 0;
    if (mayResume) {
        validator = readValidator(currentValidatorPath);
        partBytes = validator.empty() ? 0 : fileLength(currentDownloadPath);
    }
    if (partBytes == 0) {
        removeIfFile(currentDownloadPath);
        if (mayResume) {
            removeIfFile(currentValidatorPath);
        }
    }
    UniqueFile file(std::fopen(currentDownloadPath.c_str(), partBytes > 0 ? "ab" : "wb"));
    if (file == nullptr) {
        const int failure = errno;
        currentTransferOutcome.failure = std::strerror(failure);
        showFileInUseMessage(failure);
        return;
    }
    BodySink sink;
    sink.file = file.release();
    sink.limitBytes = currentBodyLimitBytes;
    sink.mayResume = mayResume;
    sink.resumeFrom = partBytes;
    // "Range: bytes=N-", honoured only while the server's file is the one the part came from.
    std::wstring headers;
    if (partBytes > 0) {
        const std::string text =
            "Range: bytes=" + std::to_string(partBytes) + "-\r\nIf-Range: " + validator + "\r\n";
        headers.assign(text.begin(), text.end());
        currentResumeOffset.store(partBytes, std::memory_order_relaxed);
    }
    TransferOutcome outcome;
    End end = End::FAILED;
    {
        HttpResponse response;
        if (sendGet(currentUrl, headers, response, outcome.failure)) {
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
    if (sink.file != nullptr && std::fclose(sink.file) != 0 && outcome.complete) {
        outcome.complete = false;
        outcome.failure = std::strerror(errno);
    }
    settleResume(end, sink, outcome);
    currentTransferOutcome = outcome;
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
