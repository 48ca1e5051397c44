// One GET over the run's WinHTTP session: what the WinHTTP worker and the range fetch share.
#pragma once

#include <windows.h>

#include <winhttp.h>

#include <cstdint>
#include <memory>
#include <string>

struct InternetHandleClose {
    void operator()(void* handle) const { WinHttpCloseHandle(handle); }
};
using InternetHandle = std::unique_ptr<void, InternetHandleClose>;

// A request whose response headers have arrived; the request is released
// before its connection.
struct HttpResponse {
    InternetHandle connection;
    InternetHandle request;

    // 0 when none could be read.
    long status() const;
    // The announced body length; -1 when there is none (or it is no number).
    long long contentLength() const;
    // The raw text of one response header (a WINHTTP_QUERY_* index); empty when absent.
    std::string header(DWORD query) const;
    // The status line and every header, one line each with its CR LF, as
    // libcurl hands them to a header callback.
    std::string rawHeaders() const;
    // Reads the next piece of the body into buffer. The number of bytes read,
    // 0 at the end of the body, or -1 when the connection failed or the wait
    // for a byte passed the stall time (failure then says so).
    long long readPiece(char* buffer, DWORD capacity, std::string& failure) const;
    // Whether the last failure of sendGet or readPiece was a wait that passed
    // the stall time, and whether no connection could be made at all.
    bool timedOut() const;
    bool unreachable() const;

    mutable DWORD lastError = 0;    // the system's code of the last failure
    std::string proxy;              // the proxy the request went through, when sendGet chose one
    std::string proxyLoginSchemes;  // after a 407: the logins the proxy asked for ("Basic")
};

// What a failed status says, for the log: "HTTP 404"; for a proxy that asks
// for a login the updater cannot give (407), which proxy and which logins.
std::string statusFailure(const HttpResponse& response);

// The words of a system or WinHTTP error code ("The operation timed out"),
// from WinHTTP's own message table for its codes; "error N" when there are none.
std::string errorWords(DWORD code);

// Sends a GET of url over the session, with extraHeaders ("Range: ...\r\n",
// or empty), and waits for the response's headers. Redirects are not
// followed, nothing is decoded, no cookie is kept, https certificates are
// always checked, and every wait ends after buildSettings().stallSeconds.
// The proxy is the player's (winhttp_proxy.h); one that asks for a login is
// given the player's Windows login once where it takes one (Negotiate, NTLM),
// and a 407 is otherwise the response. False with failure set ("no response:
// <the system's words> (<code>)") when no response arrived.
bool sendGet(const std::string& url, const std::wstring& extraHeaders, HttpResponse& response,
             std::string& failure);

// libcurl's low-speed rule: fewer than 1 KiB/s on average over
// buildSettings().stallSeconds in a row fails the transfer.
class SpeedFloor {
  public:
    SpeedFloor();
    // After each piece of the body; false once the transfer is too slow.
    bool keepsUp(std::uint64_t pieceBytes);
    // "slower than 1 KiB/s for N s"
    static std::string failureText();

  private:
    std::uint64_t windowMs_;
    std::uint64_t start_;
    std::uint64_t bytes_ = 0;
};
