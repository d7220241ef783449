// The Windows user's proxy settings read as text: which entry of a manual
// list serves an https URL, which hosts a bypass list names, and which proxy
// an auto-config answer gives.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "dial/proxy_rules.hpp"

using namespace kestrune::ws;
using namespace kestrune::dial;

namespace {

// "host:port" of a chosen proxy, or "none".
std::string shown(const std::optional<ProxyAddress>& p) {
    if (!p) return "none";
    return p->url.host + ":" + p->url.port;
}

}  // namespace

TEST(ProxyRules, ManualListEntryForHttps) {
    struct Case {
        const char* list;
        const char* chosen;
    };
    const Case cases[] = {
        {"127.0.0.1:7890", "127.0.0.1:7890"},
        {"http://127.0.0.1:7890", "127.0.0.1:7890"},
        {"proxy.lan", "proxy.lan:80"},  // WinINet's default port
        {"http=127.0.0.1:1;https=127.0.0.1:2;ftp=127.0.0.1:3", "127.0.0.1:2"},
        {"HTTPS=127.0.0.1:2", "127.0.0.1:2"},
        {"  http=h:1 ; https=h:2  ", "h:2"},
        {"h:1 https=h:2", "h:2"},        // the per-scheme entry wins wherever it stands
        {"http=h:1", "none"},            // names no proxy for https
        {"socks=127.0.0.1:1080", "none"},
        {"socks=127.0.0.1:1080;h:3", "h:3"},
        {"https=https://h:4", "none"},   // a TLS proxy: not one this client speaks
        {"https=socks5://h:5", "none"},
        {"[::1]:8080", "::1:8080"},
        {"", "none"},
        {" ; ", "none"},
    };
    for (const Case& c : cases) EXPECT_EQ(shown(kestrune::dial::manualProxyForHttps(c.list)), c.chosen) << c.list;
}

TEST(ProxyRules, BypassListMatchesHosts) {
    struct Case {
        const char* list;
        const char* url;
        bool bypassed;
    };
    const Case cases[] = {
        {"<local>", "wss://lobby/api/host", true},
        {"<local>", "wss://lobby.example.net/api/host", false},
        {"<local>", "wss://[2001:db8::1]/api/host", false},
        {"<LOCAL>", "wss://intranet:8443/api/host", true},
        {"*.example.net", "wss://lobby.example.net/api/host", true},
        {"*.example.net", "wss://example.net/api/host", false},
        {"*.EXAMPLE.NET", "wss://Lobby.Example.Net/api/host", true},
        {"lobby.*", "wss://lobby.example.net/api/host", true},
        {"10.*", "wss://10.1.2.3/api/host", true},
        {"10.*", "wss://110.1.2.3/api/host", false},
        {"lobby.example.net", "wss://lobby.example.net/api/host", true},
        {"example.net", "wss://lobby.example.net/api/host", false},  // no implied subdomains
        {"a.test;b.test lobby.example.net", "wss://lobby.example.net/api/host", true},
        {"a.test, lobby.example.net", "wss://lobby.example.net/api/host", true},
        {"lobby.example.net:8443", "wss://lobby.example.net:8443/api/host", true},
        {"lobby.example.net:443", "wss://lobby.example.net:8443/api/host", false},
        {"https://*.example.net", "wss://lobby.example.net/api/host", true},
        {"http://*.example.net", "wss://lobby.example.net/api/host", false},
        {"[2001:db8::1]", "wss://[2001:db8::1]/api/host", true},
        {"*", "wss://lobby.example.net/api/host", true},
        {"", "wss://lobby.example.net/api/host", false},
        {"l*b*y.ex*t", "wss://lobby.example.net/api/host", true},
        {"l*b*y.ex*x", "wss://lobby.example.net/api/host", false},
    };
    for (const Case& c : cases) {
        const auto u = parseUrl(c.url);
        ASSERT_TRUE(u) << c.url;
        EXPECT_EQ(kestrune::dial::bypassedBy(c.list, *u), c.bypassed) << c.list << " / " << c.url;
    }
}

TEST(ProxyRules, ScriptAnswerGivesTheUsableProxiesInOrder) {
    struct Case {
        const char* answer;
        const char* chosen;  // the entries to try, in order
    };
    const Case cases[] = {
        {"127.0.0.1:7890", "127.0.0.1:7890"},               // WinHTTP's form
        {"a:1;b:2", "a:1 b:2"},
        {"a:1 b:2", "a:1 b:2"},
        {"PROXY a:1; DIRECT", "a:1 none"},
        {"PROXY a:1; PROXY b:2; DIRECT", "a:1 b:2 none"},
        {"proxy a:1", "a:1"},
        {"HTTP a:1", "a:1"},
        {"DIRECT", "none"},
        {"DIRECT; PROXY a:1", "none a:1"},                  // DIRECT comes first, the proxy if it fails
        {"SOCKS5 s:1; PROXY a:1", "a:1"},
        {"SOCKS s:1; SOCKS4 s:2", "none"},
        {"HTTPS h:1; PROXY a:2", "a:2"},
        {"PROXY; PROXY a:3", "a:3"},
        {"https=a:4", "a:4"},
        {"http=a:5", "none"},
        {"", "none"},
    };
    for (const Case& c : cases) {
        std::string all;
        for (const auto& p : kestrune::dial::scriptProxies(c.answer)) all += (all.empty() ? "" : " ") + shown(p);
        EXPECT_EQ(all, c.chosen) << c.answer;
    }
}
