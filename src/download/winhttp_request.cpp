// One GET over WinHTTP, the system's own HTTP stack: the player's proxy (winhttp_proxy.h), the
// system's certificate store.
//
// One WinHTTP session serves every transfer of the run (it also keeps the
// connection to the server between transfers). It is created on the first
// transfer and never closed: the process may end while a transfer uses it.
#include "download/winhttp_request.h"

#include "base/build_settings.h"
#include "base/system_message.h"
#include "download/transfers.h"
#include "download/winhttp_proxy.h"

namespace {

constexpr std::uint64_t MIN_BYTES_PER_SECOND = 1024;

// The session, opened at the first transfer for the server of its URL.
const ProxySession& session(const std::wstring& firstUrl) {
    // Never closed: see the top of the file. Null when WinHTTP cannot start.
    static const ProxySession shared = [&firstUrl] {
        ProxySession opened = openProxySession(L"Ravelkin Updater", firstUrl);
        if (opened.handle != nullptr) {
            // HTTP/2 where the system has it (Windows 10 1607 and later); an
            // older one refuses the option and speaks HTTP/1.1.
            DWORD protocols = WINHTTP_PROTOCOL_FLAG_HTTP2;
            WinHttpSetOption(opened.handle, WINHTTP_OPTION_ENABLE_HTTP_PROTOCOL, &protocols,
                             sizeof(protocols));
            DWORD connections = MAX_CONNECTIONS_PER_HOST;
            WinHttpSetOption(opened.handle, WINHTTP_OPTION_MAX_CONNS_PER_SERVER, &connections,
                             sizeof(connections));
        }
        return opened;
    }();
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

// The words of the codes a transfer meets most, where the system has none
// (Wine's WinHTTP has no message table, and its Winsock codes no text).
const char* wordsKnown(DWORD code) {
    switch (code) {
        case WSAETIMEDOUT:
            return "The connection timed out";
        case WSAECONNRESET:
            return "The connection was reset by the other side";
        case WSAECONNREFUSED:
            return "The connection was refused";
        case WSAECONNABORTED:
            return "The connection was ended on this side";
        case ERROR_WINHTTP_TIMEOUT:
            return "The operation timed out";
        case ERROR_WINHTTP_NAME_NOT_RESOLVED:
            return "The server name or address could not be resolved";
        case ERROR_WINHTTP_CANNOT_CONNECT:
            return "A connection with the server could not be established";
        case ERROR_WINHTTP_CONNECTION_ERROR:
            return "The connection with the server was ended";
        case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
            return "The server returned an invalid or unrecognized response";
        case ERROR_WINHTTP_SECURE_FAILURE:
            return "A security error occurred (the server's certificate was refused)";
        case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
            return "An error occurred in the secure channel support";
        case ERROR_WINHTTP_SECURE_INVALID_CA:
            return "The server's certificate comes from an authority that is not trusted";
        case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
            return "The server's certificate is for another name";
        case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
            return "The server's certificate has expired or is not yet valid";
        case ERROR_WINHTTP_AUTODETECTION_FAILED:
            return "No proxy could be found automatically";
        case ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT:
            return "The proxy configuration script could not be downloaded";
        case ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT:
            return "The proxy configuration script has an error";
        default:
            return nullptr;
    }
}

std::string withError(const char* what, DWORD& lastError, const std::string& proxy = {}) {
    lastError = GetLastError();
    std::string text =
        std::string(what) + ": " + errorWords(lastError) + " (" + std::to_string(lastError) + ")";
    return proxy.empty() ? text : text + " through the proxy " + proxy;
}

// Once, for a proxy that asks for a login (407): names the logins it asks
// for in schemes and, where it takes the player's own Windows login
// (Negotiate, NTLM), sends the request again with it, as browsers on the same
// machine do. The system's code when that second request got no response, else 0.
DWORD answerProxyLogin(HINTERNET request, const wchar_t* headers, DWORD headersLength,
                       std::string& schemes) {
    DWORD supported = 0;
    DWORD first = 0;
    DWORD target = 0;
    if (!WinHttpQueryAuthSchemes(request, &supported, &first, &target)) {
        return 0;
    }
    const struct {
        DWORD scheme;
        const char* name;
    } known[] = {{WINHTTP_AUTH_SCHEME_NEGOTIATE, "Negotiate"},
                 {WINHTTP_AUTH_SCHEME_NTLM, "NTLM"},
                 {WINHTTP_AUTH_SCHEME_DIGEST, "Digest"},
                 {WINHTTP_AUTH_SCHEME_BASIC, "Basic"}};
    for (const auto& scheme : known) {
        if ((supported & scheme.scheme) != 0) {
            schemes += (schemes.empty() ? "" : ", ") + std::string(scheme.name);
        }
    }
    const DWORD windowsLogin =
        (supported & WINHTTP_AUTH_SCHEME_NEGOTIATE) != 0 ? WINHTTP_AUTH_SCHEME_NEGOTIATE
        : (supported & WINHTTP_AUTH_SCHEME_NTLM) != 0    ? WINHTTP_AUTH_SCHEME_NTLM
                                                         : 0;
    if (windowsLogin == 0) {
        return 0;  // a user name and a password: the updater has none
    }
    DWORD policy = WINHTTP_AUTOLOGON_SECURITY_LEVEL_LOW;
    WinHttpSetOption(request, WINHTTP_OPTION_AUTOLOGON_POLICY, &policy, sizeof(policy));
    if (!WinHttpSetCredentials(request, WINHTTP_AUTH_TARGET_PROXY, windowsLogin, nullptr, nullptr,
                               nullptr)) {
        return 0;  // the 407 stays the response
    }
    if (!WinHttpSendRequest(request, headers, headersLength, WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
        !WinHttpReceiveResponse(request, nullptr)) {
        return GetLastError();
    }
    return 0;
}

}  // namespace

std::string errorWords(DWORD code) {
    // WinHTTP's codes have their words in its own message table.
    const bool winhttpCode = code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST;
    const std::string words =
        systemMessage(code, winhttpCode ? GetModuleHandleA("winhttp.dll") : nullptr);
    if (words.empty() && wordsKnown(code) != nullptr) {
        return wordsKnown(code);
    }
    return words.empty() ? "error " + std::to_string(code) : words;
}

std::string statusFailure(const HttpResponse& response) {
    const long status = response.status();
    if (status != 407) {
        return "HTTP " + std::to_string(status);
    }
    return "HTTP 407: the proxy" + (response.proxy.empty() ? "" : " " + response.proxy) +
           " asks for a login (" +
           (response.proxyLoginSchemes.empty() ? "no scheme named" : response.proxyLoginSchemes) +
           ") that the updater cannot give";
}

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
    const std::wstring wideUrl = wideText(url);
    const ProxySession& shared = session(wideUrl);
    if (shared.handle == nullptr) {
        failure = withError("no WinHTTP session", response.lastError);
        return false;
    }
    response.proxy = shared.proxyName;
    if (!crackUrl(wideUrl, target)) {
        failure = "not an http or https URL";
        return false;
    }
    response.request.reset();
    response.connection.reset(WinHttpConnect(shared.handle, target.host.c_str(), target.port, 0));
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
        failure = withError("no response", response.lastError, response.proxy);
        return false;
    }
    if (response.status() == 407) {
        const DWORD resendError = answerProxyLogin(response.request.get(), headers, headersLength,
                                                   response.proxyLoginSchemes);
        if (resendError != 0) {
            SetLastError(resendError);
            failure = withError("no response", response.lastError, response.proxy);
            return false;
        }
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
