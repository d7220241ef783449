// The proxy the program takes under Windows, from the user's setting as a
// local proxy client writes it: the binary DefaultConnectionSettings value
// of Internet Settings\Connections, which WinHTTP reads. Nothing is dialled:
// the test asks the program's proxy choice for a lobby that is not loopback.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdint>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "async/cancel.hpp"
#include "dial/bad_proxies.hpp"
#include "dial/dial.hpp"
#include "dial/proxy_rules.hpp"
#include "platform/platform.hpp"
#include "room/system_proxy.hpp"
#include "support/test_platform.hpp"

namespace asio = boost::asio;
namespace dial = kestrune::dial;
namespace ws = kestrune::ws;

namespace {

constexpr wchar_t connectionsKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
constexpr wchar_t settingsValue[] = L"DefaultConnectionSettings";

// The flags of the value, as WinINet writes them.
constexpr std::uint32_t flagDirect = 1;
constexpr std::uint32_t flagProxy = 2;
constexpr std::uint32_t flagScript = 4;
constexpr std::uint32_t settingsVersion = 0x46;

// Little-endian DWORDs: version, a change counter, the flags, then the
// proxy list, the bypass list and the script URL, each as a length and its bytes.
std::vector<BYTE> settingsBlob(std::uint32_t flags, const std::string& proxy, const std::string& bypass,
                               const std::string& script = "") {
    std::vector<BYTE> blob;
    const auto dword = [&blob](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) blob.push_back(static_cast<BYTE>(v >> (8 * i)));
    };
    const auto text = [&](const std::string& s) {
        dword(static_cast<std::uint32_t>(s.size()));
        blob.insert(blob.end(), s.begin(), s.end());
    };
    dword(settingsVersion);
    dword(1);
    dword(flags);
    text(proxy);
    text(bypass);
    text(script);
    return blob;
}

// Keeps the prefix's own setting and puts it back afterwards. ctest runs
// two test programs at once in the one prefix: the setting is held by one of
// them at a time, through a named mutex, from before it is read until it is
// put back.
class SavedSetting {
public:
    SavedSetting() : turn_(CreateMutexW(nullptr, FALSE, L"Local\\kestrune-tests-proxy-setting")) {
        if (turn_ != nullptr) WaitForSingleObject(turn_, INFINITE);
        DWORD size = 0;
        if (RegGetValueW(HKEY_CURRENT_USER, connectionsKey, settingsValue, RRF_RT_REG_BINARY, nullptr, nullptr,
                         &size) == ERROR_SUCCESS) {
            old_.emplace(size);
            RegGetValueW(HKEY_CURRENT_USER, connectionsKey, settingsValue, RRF_RT_REG_BINARY, nullptr, old_->data(),
                         &size);
            old_->resize(size);
        }
    }
    ~SavedSetting() {
        if (old_) {
            write(*old_);
        } else {
            RegDeleteKeyValueW(HKEY_CURRENT_USER, connectionsKey, settingsValue);
        }
        if (turn_ != nullptr) {
            ReleaseMutex(turn_);
            CloseHandle(turn_);
        }
    }
    SavedSetting(const SavedSetting&) = delete;
    SavedSetting& operator=(const SavedSetting&) = delete;
    static bool write(const std::vector<BYTE>& blob) {
        return RegSetKeyValueW(HKEY_CURRENT_USER, connectionsKey, settingsValue, REG_BINARY, blob.data(),
                               static_cast<DWORD>(blob.size())) == ERROR_SUCCESS;
    }

private:
    HANDLE turn_;
    std::optional<std::vector<BYTE>> old_;
};

// Serves one auto-config script over HTTP on loopback and counts the downloads.
class ScriptServer {
public:
    // On port, or on one the system picks.
    explicit ScriptServer(std::string script, std::uint16_t port = 0) : script_(std::move(script)) {
        WSADATA wsa;
        WSAStartup(MAKEWORD(2, 2), &wsa);
        listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        int len = sizeof a;
        if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener_, 4) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            ADD_FAILURE() << "script server: " << WSAGetLastError();
        }
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptServer() {
        closesocket(listener_);  // ends accept
        thread_.join();
        WSACleanup();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/proxy.pac"; }
    int downloads() const { return downloads_; }

private:
    void serve() {
        for (;;) {
            const SOCKET c = accept(listener_, nullptr, nullptr);
            if (c == INVALID_SOCKET) return;
            std::string request;
            char buf[1024];
            int n = 0;
            while (request.find("\r\n\r\n") == std::string::npos && (n = recv(c, buf, sizeof buf, 0)) > 0) {
                request.append(buf, n);
            }
            const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/x-ns-proxy-autoconfig\r\n"
                                      "Content-Length: " + std::to_string(script_.size()) +
                                      "\r\nConnection: close\r\n\r\n" + script_;
            send(c, reply.data(), static_cast<int>(reply.size()), 0);
            ++downloads_;
            shutdown(c, SD_SEND);
            closesocket(c);
        }
    }

    std::string script_;
    SOCKET listener_ = INVALID_SOCKET;
    std::uint16_t port_ = 0;
    std::atomic<int> downloads_{0};
    std::thread thread_;
};

// A loopback TCP port that nobody listens on (it was free a moment ago).
std::uint16_t unusedPort() {
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof a;
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    closesocket(s);
    WSACleanup();
    return ntohs(a.sin_port);
}

// A proxy that takes one tunnel request, keeps its first line and refuses it.
class RefusingProxy {
public:
    RefusingProxy() {
        WSADATA wsa;
        WSAStartup(MAKEWORD(2, 2), &wsa);
        listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int len = sizeof a;
        if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener_, 4) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            ADD_FAILURE() << "proxy: " << WSAGetLastError();
        }
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            const SOCKET c = accept(listener_, nullptr, nullptr);
            if (c == INVALID_SOCKET) return;
            std::string request;
            char buf[1024];
            int n = 0;
            while (request.find("\r\n\r\n") == std::string::npos && (n = recv(c, buf, sizeof buf, 0)) > 0) {
                request.append(buf, n);
            }
            const std::string reply = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
            send(c, reply.data(), static_cast<int>(reply.size()), 0);
            shutdown(c, SD_SEND);
            closesocket(c);
            std::lock_guard lock(mu_);
            firstLine_ = request.substr(0, request.find("\r\n"));
        });
    }
    ~RefusingProxy() {
        closesocket(listener_);  // ends accept
        thread_.join();
        WSACleanup();
    }
    std::uint16_t port() const { return port_; }
    std::string firstLine() {
        std::lock_guard lock(mu_);
        return firstLine_;
    }

private:
    SOCKET listener_ = INVALID_SOCKET;
    std::uint16_t port_ = 0;
    std::mutex mu_;
    std::string firstLine_;
    std::thread thread_;
};

// HTTPS_PROXY as the C library sees it, where the dial reads it; an empty
// value removes it (and https_proxy: Windows's names ignore letter case).
void setHttpsProxy(const std::string& value) { _putenv(("HTTPS_PROXY=" + value).c_str()); }

// The program's lookup, waiting for the script as long as Wine takes: the
// rows check where the answer comes from, not how fast a loaded machine
// evaluates a script (once, in a CI run under load, Wine took over the
// program's 5 s).
constexpr std::chrono::seconds slowMachineWait{60};

// The first entry that the dial would try for url, and where it came from.
struct Choice {
    std::string proxy;  // "host:port", or empty for a direct connection
    dial::ProxySource source = dial::ProxySource::none;
    bool unusable = false;
};

// The program's lookup, with the wait above: one resolver for the whole run,
// so that a row sees the answers that the rows before it kept.
kestrune::room::SystemProxyResolver& slowMachineLookup() {
    static kestrune::room::SystemProxyResolver resolver([] {
        kestrune::room::SystemProxyOptions options;
        options.wait = slowMachineWait;
        return options;
    }());
    return resolver;
}

// Runs a lookup to its end on a loop of its own (a stop token from root),
// as long as the lookup may wait for the script and a little more.
template <typename T, typename Start>
T runLookup(Start start) {
    T result{};
    asio::io_context io;
    kestrune::async::Context root;
    bool done = false;
    asio::co_spawn(io, start(root.token()), [&](std::exception_ptr e, T r) {
        if (!e) result = std::move(r);
        done = true;
    });
    io.run_for(slowMachineWait + std::chrono::seconds(10));
    EXPECT_TRUE(done);
    return result;
}

Choice choiceFor(const std::string& url) {
    const dial::SystemProxyLookup lookup = [](const ws::Url& u, std::stop_token token) {
        return slowMachineLookup().lookup(u, token);
    };
    dial::BadProxies nothingRemembered;
    const dial::ProxyRoute r = runLookup<dial::ProxyRoute>([&](std::stop_token token) {
        return dial::proxyRoute(*ws::parseUrl(url), lookup, token, &nothingRemembered);
    });
    Choice choice;
    choice.source = r.source;
    choice.unusable = r.unusable;
    if (!r.entries.empty() && r.entries.front()) choice.proxy = dial::entryName(r.entries.front());
    return choice;
}

// What the program's lookup hands the dial for url: the first proxy and the
// ones to try after it.
dial::SystemProxy systemAnswerFor(const std::string& url) {
    const std::optional<ws::Url> u = ws::parseUrl(url);
    EXPECT_TRUE(u.has_value()) << url;
    if (!u) return {};
    return runLookup<dial::SystemProxy>([&](std::stop_token token) { return slowMachineLookup().lookup(*u, token); });
}

// "host:port" of a proxy, "DIRECT" for a direct connection.
std::string named(const std::optional<ws::ProxyAddress>& p) { return p ? p->url.host + ":" + p->url.port : "DIRECT"; }

}  // namespace

TEST(SystemProxy, TakenFromTheUsersSettingUnlessTheEnvironmentNamesOne) {
    const SavedSetting saved;
    // The script names a proxy for the lobby's host alone.
    ScriptServer script(R"(function FindProxyForURL(url, host) {
        return host == "lobby.kestrune.test" ? "PROXY 127.0.0.1:7894; DIRECT" : "DIRECT";
    })");
    struct Case {
        const char* name;
        std::uint32_t flags;
        std::string proxy, bypass, env;
        std::string chosen;  // "host:port", or empty for none
        const char* source;
        std::string script = "";
    };
    const Case cases[] = {
        {"manual proxy", flagDirect | flagProxy, "127.0.0.1:7890", "", "", "127.0.0.1:7890", "system"},
        {"per scheme", flagDirect | flagProxy, "http=127.0.0.1:7891;https=127.0.0.1:7892;socks=127.0.0.1:7893", "",
         "", "127.0.0.1:7892", "system"},
        {"bypass list", flagDirect | flagProxy, "127.0.0.1:7890", "localhost;127.*;*.kestrune.test;<local>", "", "",
         "system"},
        {"SOCKS only", flagDirect | flagProxy, "socks=127.0.0.1:1080", "", "", "", "system"},
        {"no setting", flagDirect, "", "", "", "", "none"},
        {"environment wins", flagDirect | flagProxy, "127.0.0.1:7890", "", "http://127.0.0.1:3128", "127.0.0.1:3128",
         "env"},
        // The script comes before the manual proxy, as in Internet Options.
        {"auto-config script", flagDirect | flagProxy | flagScript, "127.0.0.1:7890", "", "", "127.0.0.1:7894", "pac",
         script.url()},
        {"auto-config script again", flagDirect | flagProxy | flagScript, "127.0.0.1:7890", "", "", "127.0.0.1:7894",
         "pac", script.url()},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(SavedSetting::write(settingsBlob(c.flags, c.proxy, c.bypass, c.script))) << c.name;
        setHttpsProxy(c.env);
        const Choice choice = choiceFor("wss://lobby.kestrune.test/api/host");
        EXPECT_EQ(choice.proxy, c.chosen) << c.name;
        EXPECT_STREQ(dial::proxySourceName(choice.source), c.source) << c.name;
        EXPECT_FALSE(choice.unusable) << c.name;
    }
    // The answer is kept: the second ask, within its lifetime, takes the first one's.
    EXPECT_EQ(script.downloads(), 1);
    setHttpsProxy("");
    // A loopback lobby is never proxied, whatever the setting.
    ASSERT_TRUE(SavedSetting::write(settingsBlob(flagDirect | flagProxy, "127.0.0.1:7890", "")));
    const Choice loopback = choiceFor("wss://127.0.0.1:24777/api/host");
    EXPECT_EQ(loopback.proxy, "");
    EXPECT_STREQ(dial::proxySourceName(loopback.source), "none");
}

// A script that could not be fetched at one publish (the local proxy client
// was still starting) is asked for again at the next: the failure is not
// kept. Windows is asked past its own caches then; Wine 8 keeps a failed
// download for a minute itself, so under Wine the answer comes once that
// minute has passed.
TEST(SystemProxy, AScriptThatCouldNotBeFetchedIsAskedForAgain) {
    const SavedSetting saved;
    setHttpsProxy("");
    const std::uint16_t port = unusedPort();
    const std::string scriptUrl = "http://127.0.0.1:" + std::to_string(port) + "/proxy.pac";
    ASSERT_TRUE(SavedSetting::write(settingsBlob(flagDirect | flagProxy | flagScript, "127.0.0.1:7890", "", scriptUrl)));
    const std::string lobby = "wss://lobby.kestrune.test/api/host";
    const Choice first = choiceFor(lobby);
    EXPECT_EQ(first.proxy, "127.0.0.1:7890");  // no script: the manual proxy
    EXPECT_STREQ(dial::proxySourceName(first.source), "system");

    ScriptServer script(R"(function FindProxyForURL(url, host) { return "PROXY 127.0.0.1:7895"; })", port);
    Choice later;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    for (;;) {
        later = choiceFor(lobby);
        if (later.source == dial::ProxySource::pac || std::chrono::steady_clock::now() > giveUp) break;
        std::this_thread::sleep_for(std::chrono::seconds(2));
    }
    EXPECT_EQ(later.proxy, "127.0.0.1:7895");
    EXPECT_STREQ(dial::proxySourceName(later.source), "pac");
    EXPECT_EQ(script.downloads(), 1);
}

// The proxies of a script's answer are tried in its order: the first one
// refuses the connection, the second is asked for the tunnel. (WinHTTP under
// Wine 8 hands back the first entry of a list alone, so the list is the one
// a Windows WinHTTP gives for "PROXY a; PROXY b; DIRECT"; the sockets are
// Wine's.)
TEST(SystemProxy, AListWhoseFirstProxyRefusesGoesOnToTheNext) {
    setHttpsProxy("");
    RefusingProxy second;
    const std::string answer = "127.0.0.1:" + std::to_string(unusedPort()) + ";127.0.0.1:" +
                               std::to_string(second.port()) + ";DIRECT";
    static std::vector<std::optional<ws::ProxyAddress>> proxies;
    proxies = dial::scriptProxies(answer);
    ASSERT_EQ(proxies.size(), 3u);
    const dial::SystemProxyLookup lookup = [](const ws::Url&, std::stop_token) -> asio::awaitable<dial::SystemProxy> {
        dial::SystemProxy out;
        out.source = dial::ProxySource::pac;
        out.proxy = proxies[0];
        out.fallbacks.assign(proxies.begin() + 1, proxies.end());
        co_return out;
    };
    asio::io_context io;
    kestrune::async::Context root;
    dial::DialResult result;
    bool done = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            kestrune::async::Deadline limit(co_await asio::this_coro::executor, root.token(), std::chrono::seconds(30));
            result = co_await dial::dial("wss://lobby.kestrune.test/api/host", limit.token(),
                                       kestrune::platform::secureRandom, nullptr, nullptr, nullptr, lookup);
            done = true;
        },
        asio::detached);
    io.run_for(std::chrono::seconds(40));
    ASSERT_TRUE(done);
    EXPECT_TRUE(result.ec);  // the second refused the tunnel, and the lobby's name is unknown here
    EXPECT_EQ(second.firstLine(), "CONNECT lobby.kestrune.test:443 HTTP/1.1");
}

// Rows that only Windows itself can confirm; under Wine each is skipped with
// what Wine does instead, as Wine itself tells that it is Wine.

// WinHttpGetProxyForUrl hands back a script's whole answer: lpszProxy of
// WINHTTP_PROXY_INFO is a list of proxies, separated by semicolons or white
// space ("WINHTTP_PROXY_INFO structure"), which the program tries in order,
// the script's DIRECT last.
TEST(SystemProxy, AScriptsAnswerOfTwoProxiesAndDirectIsReadWholeThroughWinHttp) {
    if (const std::string wine = kestrune::test::wineVersion(); !wine.empty()) {
        GTEST_SKIP() << "Wine: WinHTTP hands back the first entry of a script's list alone (wine " << wine << ")";
    }
    const SavedSetting saved;
    setHttpsProxy("");
    ScriptServer script(
        R"(function FindProxyForURL(url, host) { return "PROXY 127.0.0.1:7896; PROXY 127.0.0.1:7897; DIRECT"; })");
    ASSERT_TRUE(SavedSetting::write(settingsBlob(flagDirect | flagScript, "", "", script.url())));
    const dial::SystemProxy answer = systemAnswerFor("wss://lobby.kestrune.test/api/host");
    EXPECT_EQ(answer.source, dial::ProxySource::pac);
    std::vector<std::string> order{named(answer.proxy)};
    for (const auto& p : answer.fallbacks) order.push_back(named(p));
    EXPECT_EQ(order, (std::vector<std::string>{"127.0.0.1:7896", "127.0.0.1:7897", "DIRECT"}));
    EXPECT_EQ(script.downloads(), 1);
}

// After a failed download the program asks again past WinHTTP's caches
// (WINHTTP_AUTOPROXY_NO_CACHE_CLIENT and WINHTTP_AUTOPROXY_NO_CACHE_SVC,
// "WINHTTP_AUTOPROXY_OPTIONS structure"): the script that is there now is
// fetched at the very next ask, not once a cache has let the failure go.
TEST(SystemProxy, AFailedScriptDownloadIsAskedAgainPastWinHttpsCacheAtTheNextAsk) {
    if (const std::string wine = kestrune::test::wineVersion(); !wine.empty()) {
        GTEST_SKIP() << "Wine: WinHTTP keeps a failed script download for about a minute, the no-cache flags "
                        "notwithstanding (wine " << wine << ")";
    }
    const SavedSetting saved;
    setHttpsProxy("");
    const std::uint16_t port = unusedPort();
    const std::string scriptUrl = "http://127.0.0.1:" + std::to_string(port) + "/again.pac";
    ASSERT_TRUE(SavedSetting::write(settingsBlob(flagDirect | flagScript, "", "", scriptUrl)));
    const std::string lobby = "wss://lobby.kestrune.test/api/host";
    EXPECT_EQ(choiceFor(lobby).source, dial::ProxySource::none);  // nothing there yet: no proxy
    ScriptServer script(R"(function FindProxyForURL(url, host) { return "PROXY 127.0.0.1:7898"; })", port);
    const Choice next = choiceFor(lobby);
    EXPECT_EQ(next.proxy, "127.0.0.1:7898");
    EXPECT_STREQ(dial::proxySourceName(next.source), "pac");
    EXPECT_EQ(script.downloads(), 1);
}
