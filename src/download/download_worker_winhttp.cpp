// The download worker on WinHTTP, the system's own HTTP stack: its proxy settings, its
// certificate store, nothing to ship.
//
// The same contract as the libcurl worker: a plain GET, redirects not
// followed (the redirect's body is the file), no content decoding, nothing of
// a response with a status of 400 or above written, the progress callback fed
// libcurl's (dltotal, dlnow), and a transfer that delivers no byte for
// stallSeconds fails. https always checks the server's certificate: no
// security flag is ever relaxed.
//
// One WinHTTP session serves every transfer of the run (it also keeps the
// connection to the server between transfers). It is created on the first
// transfer and never closed: the process may end while a transfer uses it.
#include <windows.h>

#include <winhttp.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "download/build_settings.h"
#include "download/download_progress.h"
#include "download/download_worker.h"
#include "download/transfer_state.h"

namespace {

constexpr DWORD READ_CHUNK_BYTES = 64 * 1024;

struct InternetHandleClose {
    void operator()(void* handle) const { WinHttpCloseHandle(handle); }
};
using InternetHandle = std::unique_ptr<void, InternetHandleClose>;
struct FileClose {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using OpenFile = std::unique_ptr<std::FILE, FileClose>;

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
}

DWORD statusCode(HINTERNET request) {
    DWORD status = 0;
    DWORD size = sizeof(status);
    if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                             WINHTTP_NO_HEADER_INDEX)) {
        return 0;
    }
    return status;
}

// The announced body length, as libcurl's dltotal: 0 when there is none.
// Read as text: the numeric form is only 32 bits wide.
double announcedLength(HINTERNET request) {
    wchar_t text[32] = {};
    DWORD size = sizeof(text);
    if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX,
                             text, &size, WINHTTP_NO_HEADER_INDEX)) {
        return 0.0;
    }
    std::uint64_t length = 0;
    for (const wchar_t* digit = text; *digit != L'\0'; ++digit) {
        if (*digit < L'0' || *digit > L'9' || length > (UINT64_MAX - 9) / 10) {
            return 0.0;
        }
        length = length * 10 + static_cast<std::uint64_t>(*digit - L'0');
    }
    return static_cast<double>(length);
}

// The response body of the request into file, with the progress display.
void receiveBody(HINTERNET request, std::FILE* file) {
    if (statusCode(request) >= 400) {
        return;  // nothing of an error response reaches the file
    }
    const double total = announcedLength(request);
    double received = 0.0;
    onDownloadProgress(nullptr, total, received, 0.0, 0.0);
    auto chunk = std::make_unique<char[]>(READ_CHUNK_BYTES);
    for (;;) {
        DWORD available = 0;
        if (!WinHttpQueryDataAvailable(request, &available) || available == 0) {
            return;  // the end of the body, or a failure: what arrived stays
        }
        DWORD wanted = available < READ_CHUNK_BYTES ? available : READ_CHUNK_BYTES;
        DWORD bytesRead = 0;
        if (!WinHttpReadData(request, chunk.get(), wanted, &bytesRead) || bytesRead == 0) {
            return;
        }
        if (writeToFile(chunk.get(), 1, bytesRead, file) != bytesRead) {
            return;  // a short write ends the transfer, as in libcurl
        }
        received += bytesRead;
        onDownloadProgress(nullptr, total, received, 0.0, 0.0);
    }
}

void transferInto(std::FILE* file) {
    Target target;
    if (!crackUrl(wideText(currentUrl), target)) {
        return;
    }
    InternetHandle connection(WinHttpConnect(session(), target.host.c_str(), target.port, 0));
    if (connection == nullptr) {
        return;
    }
    InternetHandle request(WinHttpOpenRequest(
        connection.get(), L"GET", target.path.c_str(), nullptr, WINHTTP_NO_REFERER,
        WINHTTP_DEFAULT_ACCEPT_TYPES, target.secure ? WINHTTP_FLAG_SECURE : 0));
    if (request == nullptr) {
        return;
    }
    setRequestOptions(request.get());
    if (!WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                            WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
        !WinHttpReceiveResponse(request.get(), nullptr)) {
        return;
    }
    receiveBody(request.get(), file);
}

// Everything but the final flag; the request, the connection and the file
// are all released before it returns.
void transferCurrentFile() {
    // Only a file is deleted: a folder of that name stays, and the open fails.
    DWORD attributes = GetFileAttributesA(currentDownloadPath.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        std::remove(currentDownloadPath.c_str());
    }
    if (session() == nullptr) {
        return;
    }
    OpenFile file(std::fopen(currentDownloadPath.c_str(), "wb"));
    if (file == nullptr) {
        showFileInUseMessage();
        return;
    }
    transferInto(file.get());
}

}  // namespace

void downloadCurrentFile(void* /*argument*/) {
    try {
        transferCurrentFile();
    } catch (...) {
        // Out of memory: the file shows what was written; the run must still go on.
    }
    downloadDone.store(true, std::memory_order_release);
}
