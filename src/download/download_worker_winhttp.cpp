// The download worker on WinHTTP (winhttp_request.h): nothing to ship, the system's proxy
// settings and certificate store.
//
// The same contract as the libcurl worker: a plain GET, redirects not
// followed (the redirect's body is the file), no content decoding, nothing of
// a response with a status of 400 or above written, the progress callback fed
// libcurl's (dltotal, dlnow), the body bound of currentBodyLimitBytes, and a
// transfer that moves slower than 1 KiB/s for stallSeconds fails (WinHTTP
// itself ends a wait of stallSeconds for the next byte). https always checks
// the server's certificate: no security flag is ever relaxed.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "download/download_progress.h"
#include "download/download_worker.h"
#include "download/transfer_state.h"
#include "download/winhttp_request.h"
#include "update/unique_fd.h"

namespace {

constexpr DWORD READ_CHUNK_BYTES = 64 * 1024;

std::string moreThan(long long limitBytes) {
    return "more than " + std::to_string(limitBytes) + " bytes";
}

// The response body into file, with the progress display and the body bound.
// What arrived stays in the file whatever ends the transfer.
void receiveBody(const HttpResponse& response, std::FILE* file, TransferOutcome& outcome) {
    outcome.httpStatus = response.status();
    if (outcome.httpStatus >= 400) {
        outcome.failure = "HTTP " + std::to_string(outcome.httpStatus);
        return;  // nothing of an error response reaches the file
    }
    const long long limitBytes = currentBodyLimitBytes;
    const long long announced = response.contentLength();
    if (limitBytes >= 0 && announced > limitBytes) {
        outcome.bodyLimitPassed = true;  // refused before any byte is stored
        outcome.failure = moreThan(limitBytes);
        return;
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
            return;
        }
        if (bytesRead == 0) {
            break;
        }
        long long accepted = bytesRead;
        if (limitBytes >= 0 && bytesRead > limitBytes - received) {
            accepted = limitBytes - received;
            outcome.bodyLimitPassed = true;
        }
        const auto acceptedBytes = static_cast<std::size_t>(accepted);
        if (acceptedBytes > 0 &&
            writeToFile(chunk.get(), 1, acceptedBytes, file) != acceptedBytes) {
            outcome.failure = std::strerror(errno);
            return;  // a short write ends the transfer, as in libcurl
        }
        received += accepted;
        if (outcome.bodyLimitPassed) {
            outcome.failure = moreThan(limitBytes);
            return;
        }
        onDownloadProgress(nullptr, total, static_cast<double>(received), 0.0, 0.0);
        if (!speed.keepsUp(static_cast<std::uint64_t>(bytesRead))) {
            outcome.failure = SpeedFloor::failureText();
            return;
        }
    }
    if (announced >= 0 && received < announced) {
        outcome.failure = "the body ended early";
        return;
    }
    outcome.complete = outcome.httpStatus >= 200 && outcome.httpStatus < 300;
    if (!outcome.complete) {
        outcome.failure = "HTTP " + std::to_string(outcome.httpStatus);
    }
}

// Everything but the final flag; the request, the connection and the file
// are all released before it returns.
void transferCurrentFile() {
    currentTransferOutcome = TransferOutcome{};
    // Only a file is deleted: a folder of that name stays, and the open fails.
    DWORD attributes = GetFileAttributesA(currentDownloadPath.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        std::remove(currentDownloadPath.c_str());
    }
    UniqueFile file(std::fopen(currentDownloadPath.c_str(), "wb"));
    if (file == nullptr) {
        const int failure = errno;
        currentTransferOutcome.failure = std::strerror(failure);
        showFileInUseMessage(failure);
        return;
    }
    TransferOutcome outcome;
    {
        HttpResponse response;
        if (sendGet(currentUrl, L"", response, outcome.failure)) {
            receiveBody(response, file.get(), outcome);
        }
    }
    // A full disk may show only when the stream's buffer is flushed.
    if (std::fclose(file.release()) != 0 && outcome.complete) {
        outcome.complete = false;
        outcome.failure = std::strerror(errno);
    }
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
