// Which proxy the WinHTTP session goes through: the system's own choice where it makes one, else
// the player's settings (WPAD, a PAC file, a fixed proxy).
#pragma once

#include <windows.h>

#include <winhttp.h>

#include <string>

struct ProxySession {
    HINTERNET handle = nullptr;  // null when WinHTTP cannot start
    std::string proxyName;       // the proxy chosen from the player's settings; "" otherwise
};

// Opens the one session of the process for the server of url (every transfer
// of a run goes to the server of UPDATE_BASE_URL). Where the system finds the
// proxy itself for each request (WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, Windows
// 8.1 and later: the player's settings, WPAD, PAC files) it does so. Elsewhere
// (an older Windows, which refuses the flag with ERROR_INVALID_PARAMETER, and
// Wine, which takes it but applies none of the settings, nor a proxy set on a
// request) the player's settings are read once, as Internet Options shows
// them: auto-detection and a PAC file first, then the fixed proxy with its
// bypass list; the session goes through what they choose for url, or, when
// they choose nothing, through the machine's WinHTTP proxy (netsh).
ProxySession openProxySession(const wchar_t* agent, const std::wstring& url);
