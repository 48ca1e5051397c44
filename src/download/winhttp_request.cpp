// One GET over WinHTTP, the system's own HTTP stack: its proxy settings, its certificate store.
//
// One WinHTTP session serves every transfer of the run (it also keeps the
// connection to the server between transfers). It is created on the first
// transfer and never closed: the process may end while a transfer uses it.
#include "download/winhttp_request.h"

#include "download/build_settings.h"

namespace {

constexpr std::uint64_t MIN_BYTES_PER_SECOND = 1024;

HINTERNET session() {
    // Never closed: see the top of the file. Null when WinHTTP cannot start.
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
    // No redirect is followed, and the session keeps no cookies between files.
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

std::string withError(const char* what, DWORD& lastError) {
    lastError = GetLastError();
    return std::string(what) + " (" + std::to_string(lastError) + ")";
}

}  // namespace

long HttpResponse::status() const {
    DWORD status = 0;
    DWORD size = sizeof(status);
    if (!WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                             WINHTTP_NO_HEADER_INDEX)) {
        return 0;
    }
    return static_cast<long>(status);
}

std::string HttpResponse::header(DWORD query) const {
    wchar_t text[256] = {};
    DWORD size = sizeof(text) - sizeof(wchar_t);
    if (!WinHttpQueryHeaders(request.get(), query, WINHTTP_HEADER_NAME_BY_INDEX, text, &size,
                             WINHTTP_NO_HEADER_INDEX)) {
        return {};
    }
    std::string narrow;
    for (const wchar_t* c = text; *c != L'\0'; ++c) {
        narrow += *c < 0x80 ? static_cast<char>(*c) : '?';  // header values that matter are ASCII
    }
    return narrow;
}

std::string HttpResponse::rawHeaders() const {
    DWORD size = 0;
    WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                        WINHTTP_NO_OUTPUT_BUFFER, &size, WINHTTP_NO_HEADER_INDEX);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0 || size > (1 << 20)) {
        return {};
    }
    std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
    if (!WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF,
                             WINHTTP_HEADER_NAME_BY_INDEX, text.data(), &size,
                             WINHTTP_NO_HEADER_INDEX)) {
        return {};
    }
    text.resize(size / sizeof(wchar_t));
    std::string narrow;
    narrow.reserve(text.size());
    for (wchar_t c : text) {
        narrow +=
            c < 0x80 ? static_cast<char>(c) : '?';  // the checks drop values that are not ASCII
    }
    return narrow;
}

bool HttpResponse::timedOut() const {
    return lastError == ERROR_WINHTTP_TIMEOUT || lastError == WSAETIMEDOUT;
}

bool HttpResponse::unreachable() const {
    return lastError == ERROR_WINHTTP_CANNOT_CONNECT ||
           lastError == ERROR_WINHTTP_NAME_NOT_RESOLVED;
}

long long HttpResponse::contentLength() const {
    // As text: the numeric form is only 32 bits wide.
    const std::string text = header(WINHTTP_QUERY_CONTENT_LENGTH);
    if (text.empty()) {
        return -1;
    }
    long long length = 0;
    for (char digit : text) {
        if (digit < '0' || digit > '9' || length > (INT64_MAX - 9) / 10) {
            return -1;
        }
        length = length * 10 + (digit - '0');
    }
    return length;
}

long long HttpResponse::readPiece(char* buffer, DWORD capacity, std::string& failure) const {
    DWORD available = 0;
    if (!WinHttpQueryDataAvailable(request.get(), &available)) {
        failure = withError("connection lost or timed out", lastError);
        return -1;
    }
    if (available == 0) {
        return 0;
    }
    DWORD bytesRead = 0;
    if (!WinHttpReadData(request.get(), buffer, available < capacity ? available : capacity,
                         &bytesRead) ||
        bytesRead == 0) {
        failure = withError("connection lost", lastError);
        return -1;
    }
    return bytesRead;
}

bool sendGet(const std::string& url, const std::wstring& extraHeaders, HttpResponse& response,
             std::string& failure) {
    Target target;
    if (session() == nullptr) {
        failure = withError("no WinHTTP session", response.lastError);
        return false;
    }
    if (!crackUrl(wideText(url), target)) {
        failure = "not an http or https URL";
        return false;
    }
    response.request.reset();
    response.connection.reset(WinHttpConnect(session(), target.host.c_str(), target.port, 0));
    if (response.connection != nullptr) {
        response.request.reset(WinHttpOpenRequest(
            response.connection.get(), L"GET", target.path.c_str(), nullptr, WINHTTP_NO_REFERER,
            WINHTTP_DEFAULT_ACCEPT_TYPES, target.secure ? WINHTTP_FLAG_SECURE : 0));
    }
    if (response.request == nullptr) {
        failure = withError("no request handle", response.lastError);
        return false;
    }
    setRequestOptions(response.request.get());
    const wchar_t* headers =
        extraHeaders.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : extraHeaders.c_str();
    const DWORD headersLength = static_cast<DWORD>(extraHeaders.size());
    if (!WinHttpSendRequest(response.request.get(), headers, headersLength, WINHTTP_NO_REQUEST_DATA,
                            0, 0, 0) ||
        !WinHttpReceiveResponse(response.request.get(), nullptr)) {
        // A refused connection, a name not found, a certificate refused, a timeout.
        failure = withError("no response", response.lastError);
        return false;
    }
    return true;
}

SpeedFloor::SpeedFloor()
    : windowMs_(static_cast<std::uint64_t>(buildSettings().stallSeconds) * 1000),
      start_(GetTickCount64()) {}

bool SpeedFloor::keepsUp(std::uint64_t pieceBytes) {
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

std::string SpeedFloor::failureText() {
    return "slower than 1 KiB/s for " + std::to_string(buildSettings().stallSeconds) + " s";
}
