// The user's proxy settings and the answers of automatic proxy discovery
// and proxy scripts, through WinHTTP.
#include <windows.h>
#include <winhttp.h>

#include <string>
#include <utility>

#include "platform/platform.hpp"
#include "platform/windows_text.hpp"

namespace kestrune::platform {

namespace {

// Frees what WinHTTP allocated for a returned string.
std::string takeWinHttpString(LPWSTR& s) {
    if (s == nullptr) return {};
    std::string out = narrow(s);
    GlobalFree(s);
    s = nullptr;
    return out;
}

struct InternetHandle {
    HINTERNET h = nullptr;
    InternetHandle(const InternetHandle&) = delete;
    InternetHandle& operator=(const InternetHandle&) = delete;
    explicit InternetHandle(HINTERNET v) : h(v) {}
    ~InternetHandle() {
        if (h != nullptr) WinHttpCloseHandle(h);
    }
};

}  // namespace

std::optional<UserProxySettings> userProxySettings() {
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
    if (!WinHttpGetIEProxyConfigForCurrentUser(&config)) return std::nullopt;
    UserProxySettings s;
    s.autoDetect = config.fAutoDetect != FALSE;
    s.scriptUrl = takeWinHttpString(config.lpszAutoConfigUrl);
    s.proxy = takeWinHttpString(config.lpszProxy);
    s.bypass = takeWinHttpString(config.lpszProxyBypass);
    return s;
}

ScriptProxyAnswer resolveScriptProxy(const std::string& url, bool autoDetect, const std::string& scriptUrl,
                                     int timeoutMs, bool uncached) {
    ScriptProxyAnswer answer;
    if (!autoDetect && scriptUrl.empty()) return answer;
    InternetHandle session(WinHttpOpen(L"Kestrune", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                       WINHTTP_NO_PROXY_BYPASS, 0));
    if (session.h == nullptr) {
        answer.error = GetLastError();
        return answer;
    }
    // Bounds each step of the script's download; discovery itself (DHCP,
    // DNS) has no bound here, which is why callers wait on their own terms.
    WinHttpSetTimeouts(session.h, timeoutMs, timeoutMs, timeoutMs, timeoutMs);
    const std::wstring wideUrl = widen(url);
    const std::wstring wideScript = widen(scriptUrl);
    WINHTTP_AUTOPROXY_OPTIONS options{};
    // With both flags WinHTTP tries discovery first and the script's URL
    // after it, as Internet Options order them.
    if (autoDetect) {
        options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
        options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    }
    if (!scriptUrl.empty()) {
        options.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
        options.lpszAutoConfigUrl = wideScript.c_str();
    }
    // Windows 8 and later keep the results of scripts in the process and in
    // the proxy service; a caller that asks again after a failure wants the
    // script as it is now.
    if (uncached) options.dwFlags |= WINHTTP_AUTOPROXY_NO_CACHE_CLIENT | WINHTTP_AUTOPROXY_NO_CACHE_SVC;
    WINHTTP_PROXY_INFO info{};
    // The user's own credentials go to the script's server only when it asks
    // for them (Microsoft's recommended order).
    options.fAutoLogonIfChallenged = FALSE;
    BOOL ok = WinHttpGetProxyForUrl(session.h, wideUrl.c_str(), &options, &info);
    if (!ok && GetLastError() == ERROR_WINHTTP_LOGIN_FAILURE) {
        options.fAutoLogonIfChallenged = TRUE;
        ok = WinHttpGetProxyForUrl(session.h, wideUrl.c_str(), &options, &info);
    }
    if (!ok) {
        answer.error = GetLastError();
        return answer;
    }
    answer.ok = true;
    std::string proxy = takeWinHttpString(info.lpszProxy);
    takeWinHttpString(info.lpszProxyBypass);
    if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY) answer.proxy = std::move(proxy);
    return answer;
}

}  // namespace kestrune::platform
