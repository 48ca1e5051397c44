// The download worker on WinHTTP, the system's own HTTP stack: its proxy settings, its
// certificate store, nothing to ship.
//
// The same contract as the libcurl worker: a plain GET, redirects not
// followed (the redirect's body is the file), no content decoding, nothing of
// a response with a status of 400 or above written, the progress callback fed
// libcurl's (dltotal, dlnow), the body bound of currentBodyLimitBytes, and a
// transfer that moves slower than 1 KiB/s for stallSeconds fails (WinHTTP
// itself ends a wait of stallSeconds for the next byte). https always checks
// the server's certificate: no security flag is ever relaxed.
//
// One WinHTTP session serves every transfer of the run (it also keeps the
// connection to the server between transfers). It is created on the first
// transfer and never closed: the process may end while a transfer uses it.
#include <windows.h>

#include <winhttp.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "download/build_settings.h"
#include "download/download_progress.h"
#include "download/download_worker.h"
#include "download/transfer_state.h"
#include "update/unique_fd.h"

namespace {

constexpr DWORD READ_CHUNK_BYTES = 64 * 1024;
// Slower than this for stallSeconds in a row, a transfer fails.
constexpr std::uint64_t MIN_BYTES_PER_SECOND = 1024;

struct InternetHandleClose {
    void operator()(void* handle) const { WinHttpCloseHandle(handle); }
};
using InternetHandle = std::unique_ptr<void, InternetHandleClose>;

HINTERNET session() {
    // Never closed: see the top of the file. Null when WinHTTP cannot start;
    // the transfer then creates nothing.
    static const HINTERNET shared =
        WinHttpOpen(L"Ravelkin Updater", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                    WINHTTP_NO_PROXY_BYPASS, 0);
    return shared;
}

// The URL's bytes as WinHTTP's UTF-16; the names in it are percent-encoded,
// so the text is ASCII and the conversion exact.
std::wstring wideText(const std::string& text) {
    if (text.empty()) {
        return {};
    }
    int length =
        MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length > 0 ? length : 0), L'\0');
    if (length > 0) {
        MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), wide.data(),
                            length);
    }
    return wide;
}

struct Target {
    std::wstring host;
    std::wstring path;  // path and query
    INTERNET_PORT port = 0;
    bool secure = false;
};

bool crackUrl(const std::wstring& url, Target& target) {
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof(parts);
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts) ||
        (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS)) {
        return false;
    }
    target.host.assign(parts.lpszHostName, parts.dwHostNameLength);
    target.path.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
    if (parts.lpszExtraInfo != nullptr) {
        target.path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    }
    target.port = parts.nPort;
    target.secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
    return !target.host.empty();
}

void setRequestOptions(HINTERNET request) {
    // The worker follows no redirect, and the session keeps no cookies between files.
    DWORD disabled = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
    WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &disabled, sizeof(disabled));
    // The bytes as published: no Accept-Encoding is sent and nothing is
    // decoded (WinHTTP decodes only when WINHTTP_OPTION_DECOMPRESSION asks it to).

    // A server that stops sending must not hold the updater for ever: every
    // wait (name, connection, request, each piece of the response) ends
    // after stallSeconds without progress.
    const int stallMs = static_cast<int>(buildSettings().stallSeconds * 1000);
    WinHttpSetTimeouts(request, stallMs, stallMs, stallMs, stallMs);
    // The wait for the response's headers has a limit of its own (90 s by default).
    DWORD headersMs = static_cast<DWORD>(stallMs);
    WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &headersMs,
                     sizeof(headersMs));
}

long statusCode(HINTERNET request) {
    DWORD status = 0;
    DWORD size = sizeof(status);
    if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                             WINHTTP_NO_HEADER_INDEX)) {
        return 0;
    }
    return static_cast<long>(status);
}

// The announced body length; -1 when there is none (or it is no number).
// Read as text: the numeric form is only 32 bits wide.
long long announcedLength(HINTERNET request) {
    wchar_t text[32] = {};
    DWORD size = sizeof(text);
    if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX,
                             text, &size, WINHTTP_NO_HEADER_INDEX) ||
        text[0] == L'\0') {
        return -1;
    }
    long long length = 0;
    for (const wchar_t* digit = text; *digit != L'\0'; ++digit) {
        if (*digit < L'0' || *digit > L'9' || length > (INT64_MAX - 9) / 10) {
            return -1;
        }
        length = length * 10 + (*digit - L'0');
    }
    return length;
}

// libcurl's low-speed rule: fewer than MIN_BYTES_PER_SECOND on average over
// any stallSeconds in a row fails the transfer.
class SpeedFloor {
  public:
    SpeedFloor() : windowMs_(static_cast<std::uint64_t>(buildSettings().stallSeconds) * 1000) {}

    // After each piece; false once the transfer is too slow.
    bool keepsUp(std::uint64_t pieceBytes) {
        bytes_ += pieceBytes;
        const std::uint64_t now = GetTickCount64();
        if (now - start_ < windowMs_) {
            return true;
        }
        if (bytes_ * 1000 < MIN_BYTES_PER_SECOND * (now - start_)) {
            return false;
        }
        start_ = now;
        bytes_ = 0;
        return true;
    }

  private:
    std::uint64_t windowMs_;
    std::uint64_t start_ = GetTickCount64();
    std::uint64_t bytes_ = 0;
};

// The response body of the request into file, with the progress display and
// the body bound. What arrived stays in the file whatever ends the transfer.
void receiveBody(HINTERNET request, std::FILE* file, TransferOutcome& outcome) {
    outcome.httpStatus = statusCode(request);
    if (outcome.httpStatus >= 400) {
        outcome.failure = "HTTP " + std::to_string(outcome.httpStatus);
        return;  // nothing of an error response reaches the file
    }
    const long long limitBytes = currentBodyLimitBytes;
    const long long announced = announcedLength(request);
    if (limitBytes >= 0 && announced > limitBytes) {
        // Refused before any byte is stored.
        outcome.bodyLimitPassed = true;
        outcome.failure = "more than " + std::to_string(limitBytes) + " bytes";
        return;
    }
    const double total = announced > 0 ? static_cast<double>(announced) : 0.0;
    long long received = 0;
    onDownloadProgress(nullptr, total, 0.0, 0.0, 0.0);
    auto chunk = std::make_unique<char[]>(READ_CHUNK_BYTES);
    SpeedFloor speed;
    for (;;) {
        DWORD available = 0;
        if (!WinHttpQueryDataAvailable(request, &available)) {
            outcome.failure =
                "connection lost or timed out (" + std::to_string(GetLastError()) + ")";
            return;
        }
        if (available == 0) {
            break;  // the end of the body
        }
        DWORD wanted = available < READ_CHUNK_BYTES ? available : READ_CHUNK_BYTES;
        DWORD bytesRead = 0;
        if (!WinHttpReadData(request, chunk.get(), wanted, &bytesRead) || bytesRead == 0) {
            outcome.failure = "connection lost (" + std::to_string(GetLastError()) + ")";
            return;
        }
        DWORD accepted = bytesRead;
        if (limitBytes >= 0 && static_cast<long long>(bytesRead) > limitBytes - received) {
            accepted = static_cast<DWORD>(limitBytes - received);
            outcome.bodyLimitPassed = true;
        }
        if (accepted > 0 && writeToFile(chunk.get(), 1, accepted, file) != accepted) {
            outcome.failure = std::strerror(errno);
            return;  // a short write ends the transfer, as in libcurl
        }
        received += accepted;
        if (outcome.bodyLimitPassed) {
            outcome.failure = "more than " + std::to_string(limitBytes) + " bytes";
            return;
        }
        onDownloadProgress(nullptr, total, static_cast<double>(received), 0.0, 0.0);
        if (!speed.keepsUp(bytesRead)) {
            outcome.failure =
                "slower than 1 KiB/s for " + std::to_string(buildSettings().stallSeconds) + " s";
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

void transferInto(std::FILE* file, TransferOutcome& outcome) {
    Target target;
    if (!crackUrl(wideText(currentUrl), target)) {
        outcome.failure = "not an http or https URL";
        return;
    }
    InternetHandle connection(WinHttpConnect(session(), target.host.c_str(), target.port, 0));
    InternetHandle request(connection == nullptr
                               ? nullptr
                               : WinHttpOpenRequest(connection.get(), L"GET", target.path.c_str(),
                                                    nullptr, WINHTTP_NO_REFERER,
                                                    WINHTTP_DEFAULT_ACCEPT_TYPES,
                                                    target.secure ? WINHTTP_FLAG_SECURE : 0));
    if (request == nullptr) {
        outcome.failure = "no request handle (" + std::to_string(GetLastError()) + ")";
        return;
    }
    setRequestOptions(request.get());
    if (!WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                            WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
        !WinHttpReceiveResponse(request.get(), nullptr)) {
        // A refused connection, a name not found, a certificate refused, a timeout.
        outcome.failure = "no response (" + std::to_string(GetLastError()) + ")";
        return;
    }
    receiveBody(request.get(), file, outcome);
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
    if (session() == nullptr) {
        currentTransferOutcome.failure = "no WinHTTP session";
        return;
    }
    UniqueFile file(std::fopen(currentDownloadPath.c_str(), "wb"));
    if (file == nullptr) {
        const int failure = errno;
        currentTransferOutcome.failure = std::strerror(failure);
        showFileInUseMessage(failure);
        return;
    }
    TransferOutcome outcome;
    transferInto(file.get(), outcome);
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
