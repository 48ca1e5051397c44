// The proxy of the WinHTTP session (winhttp_proxy.h).
//
// Auto-detection (WPAD over DHCP and DNS) can take seconds where nothing
// answers it, so the player's settings are read once for the process.
#include "download/winhttp_proxy.h"

namespace {

// Wine's WinHTTP takes WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY and then goes
// direct whatever the player set; its ntdll names itself.
bool runningUnderWine() {
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Frees a string WinHTTP allocated for the caller.
struct GlobalText {
    explicit GlobalText(wchar_t* owned) : text(owned) {}
    GlobalText(const GlobalText&) = delete;
    GlobalText& operator=(const GlobalText&) = delete;
    ~GlobalText() {
        if (text != nullptr) {
            GlobalFree(text);
        }
    }
    wchar_t* text;
};

std::string narrowText(const std::wstring& wide) {
    std::string narrow;
    for (wchar_t c : wide) {
        narrow += c < 0x80 ? static_cast<char>(c) : '?';
    }
    return narrow;
}

struct ProxyChoice {
    bool chosen = false;  // false: the settings choose nothing
    bool direct = false;  // chosen: no proxy at all (a PAC file's "DIRECT")
    std::wstring proxy;
    std::wstring bypass;
};

// What the current user's settings choose for url; probe is a session for
// the auto-detection and the PAC file.
ProxyChoice chooseProxy(HINTERNET probe, const std::wstring& url) {
    ProxyChoice choice;
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG settings{};
    if (!WinHttpGetIEProxyConfigForCurrentUser(&settings)) {
        return choice;
    }
    GlobalText autoConfigUrl{settings.lpszAutoConfigUrl};
    GlobalText proxy{settings.lpszProxy};
    GlobalText bypass{settings.lpszProxyBypass};
    if (probe != nullptr && (settings.fAutoDetect || autoConfigUrl.text != nullptr)) {
        WINHTTP_AUTOPROXY_OPTIONS options{};
        if (autoConfigUrl.text != nullptr) {
            options.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
            options.lpszAutoConfigUrl = autoConfigUrl.text;
        }
        if (settings.fAutoDetect) {
            options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
            options.dwAutoDetectFlags =
                WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
        }
        // A PAC file behind an intranet login is fetched as the player.
        options.fAutoLogonIfChallenged = TRUE;
        WINHTTP_PROXY_INFO info{};
        if (WinHttpGetProxyForUrl(probe, url.c_str(), &options, &info)) {
            GlobalText foundProxy{info.lpszProxy};
            GlobalText foundBypass{info.lpszProxyBypass};
            choice.chosen = true;
            choice.direct = foundProxy.text == nullptr || *foundProxy.text == L'\0';
            choice.proxy = choice.direct ? L"" : foundProxy.text;
            choice.bypass = foundBypass.text != nullptr ? foundBypass.text : L"";
            return choice;
        }
        // Nothing found (no WPAD server, a PAC file that cannot be had): the fixed proxy, if any.
    }
    if (proxy.text != nullptr && *proxy.text != L'\0') {
        choice.chosen = true;
        choice.proxy = proxy.text;
        choice.bypass = bypass.text != nullptr ? bypass.text : L"";
    }
    return choice;
}

}  // namespace

ProxySession openProxySession(const wchar_t* agent, const std::wstring& url) {
    ProxySession session;
    if (!runningUnderWine()) {
        session.handle = WinHttpOpen(agent, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                                     WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
        if (session.handle != nullptr) {
            return session;
        }
        // ERROR_INVALID_PARAMETER: a Windows older than 8.1.
    }
    // The machine's WinHTTP proxy: what stays when the settings choose nothing.
    HINTERNET machine = WinHttpOpen(agent, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                    WINHTTP_NO_PROXY_BYPASS, 0);
    const ProxyChoice choice = chooseProxy(machine, url);
    if (!choice.chosen || machine == nullptr) {
        session.handle = machine;
        return session;
    }
    WinHttpCloseHandle(machine);
    session.handle =
        choice.direct
            ? WinHttpOpen(agent, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                          WINHTTP_NO_PROXY_BYPASS, 0)
            : WinHttpOpen(agent, WINHTTP_ACCESS_TYPE_NAMED_PROXY, choice.proxy.c_str(),
                          choice.bypass.empty() ? WINHTTP_NO_PROXY_BYPASS : choice.bypass.c_str(),
                          0);
    session.proxyName = narrowText(choice.proxy);
    return session;
}
