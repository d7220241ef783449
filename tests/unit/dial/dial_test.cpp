#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/parse.hpp>
#include <cstdlib>
#include <set>

#include "async/cancel.hpp"
#include "async/error.hpp"
#include "dial/dial.hpp"
#include "dial/proxy_rules.hpp"
#include "platform/platform.hpp"
#include "support/scoped_env.hpp"
#include "support/ws_peer.hpp"
#include "dial/bad_proxies.hpp"
#include "support/list_proxies.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using kestrune::test::runCoroutine;
using kestrune::test::WsPeer;
namespace ws = kestrune::ws;

namespace {

struct Outcome {
    boost::system::error_code ec;
    int status = 0;
    std::string echoed;
};

// Dials url, and on success sends one text message and reads the echo.
Outcome dialAndEcho(const std::string& url, std::chrono::milliseconds deadline = 10s, bool echo = true) {
    Outcome out;
    EXPECT_TRUE(runCoroutine([&]() -> asio::awaitable<void> {
        kestrune::async::Context root;
        kestrune::async::Deadline limit(co_await asio::this_coro::executor, root.token(), deadline);
        auto r = co_await kestrune::dial::dial(url, limit.token(), kestrune::platform::secureRandom);
        out.ec = r.ec;
        out.status = r.status;
        if (!r.connection || !echo) co_return;
        const std::string hello = "hello";
        boost::system::error_code ec;
        co_await r.connection->write(limit.token(), ws::MessageType::text, std::as_bytes(std::span(hello)), ec);
        auto m = co_await r.connection->read(limit.token(), ec);
        if (!ec) out.echoed.assign(reinterpret_cast<const char*>(m.data.data()), m.data.size());
    }));
    return out;
}

}  // namespace

TEST(Dial, HandshakeSendsOnlyTheExpectedHeaders) {
    WsPeer peer;
    const Outcome o = dialAndEcho(peer.wssUrl("/headers"));
    ASSERT_FALSE(o.ec) << o.ec.message();
    EXPECT_EQ(o.echoed, "hello");
    auto line = peer.process->waitFor("headers ");
    ASSERT_TRUE(line);
    const auto headers = boost::json::parse(line->substr(8)).as_object();
    std::set<std::string> names;
    for (const auto& h : headers) names.insert(std::string(h.key()));
    EXPECT_EQ(names, (std::set<std::string>{"host", "user-agent", "connection", "upgrade", "sec-websocket-version",
                                            "sec-websocket-key"}));
    EXPECT_EQ(headers.at("host").as_string(), "127.0.0.1:" + std::to_string(peer.wss));
    EXPECT_EQ(headers.at("connection").as_string(), "Upgrade");
    EXPECT_EQ(headers.at("upgrade").as_string(), "websocket");
    EXPECT_EQ(headers.at("sec-websocket-version").as_string(), "13");
    EXPECT_EQ(headers.at("sec-websocket-key").as_string().size(), 24u);
}

TEST(Dial, RefusalsCarryTheirStatus) {
    WsPeer peer;
    for (int status : {429, 503, 404, 200}) {
        const Outcome o = dialAndEcho(peer.wssUrl("/status/" + std::to_string(status)));
        EXPECT_EQ(o.ec, kestrune::async::Error::badStatus) << status;
        EXPECT_EQ(o.status, status);
    }
}

TEST(Dial, FollowsARedirectChain) {
    WsPeer peer;
    // Relative, absolute-path and wss:// Location forms, 302 and 307.
    const Outcome o = dialAndEcho(peer.wssUrl("/redirect/5"));
    ASSERT_FALSE(o.ec) << o.ec.message();
    EXPECT_EQ(o.status, 101);
    EXPECT_EQ(o.echoed, "hello");
    for (int n = 5; n >= 0; --n) EXPECT_TRUE(peer.process->waitFor("redirect " + std::to_string(n))) << n;
}

TEST(Dial, UnacceptableUpgradeRepliesFail) {
    WsPeer peer;
    for (const char* name : {"badaccept", "protocol", "extensions", "noupgrade"}) {
        const Outcome o = dialAndEcho(peer.rawUrl(name));
        EXPECT_EQ(o.ec, kestrune::async::Error::handshake) << name;
        EXPECT_EQ(o.status, 101) << name;
    }
    // Token lists and letter case are fine.
    const Outcome ok = dialAndEcho(peer.rawUrl("listtokens"), 10s, false);
    EXPECT_FALSE(ok.ec) << ok.ec.message();
}

TEST(Dial, UnreachableAndUntrustedServersFail) {
    WsPeer peer;
    int freePort;
    {
        asio::io_context io;
        asio::ip::tcp::acceptor a(io, {asio::ip::address_v4::loopback(), 0});
        freePort = a.local_endpoint().port();
    }
    Outcome o = dialAndEcho("wss://127.0.0.1:" + std::to_string(freePort) + "/api/host");
    EXPECT_TRUE(o.ec);
    EXPECT_EQ(o.status, 0);

    // Plain ws:// to a TLS port, and a certificate from a CA we do not trust.
    o = dialAndEcho("ws://127.0.0.1:" + std::to_string(peer.wss) + "/echo");
    EXPECT_TRUE(o.ec);
    {
        const kestrune::test::ScopedEnv noRoots{{"SSL_CERT_FILE", "/dev/null"}};
        o = dialAndEcho(peer.wssUrl("/echo"));
    }
    EXPECT_TRUE(o.ec);
    EXPECT_EQ(o.status, 0);
}

TEST(Dial, TunnelsThroughHttpsProxyAndChecksTheHostName) {
    WsPeer peer;
    const kestrune::test::ScopedEnv proxy{{"HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(peer.proxy)},
                                          {"https_proxy", std::nullopt}, {"NO_PROXY", std::nullopt},
                                          {"no_proxy", std::nullopt}};
    const std::string port = std::to_string(peer.wss);
    // The certificate names lobby.test and f*.lobby.test; a wildcard that is
    // part of a label is not taken.
    struct Case {
        const char* host;
        bool accepted;
    };
    for (const Case c : {Case{"lobby.test", true}, Case{"wrong.test", false}, Case{"fx.lobby.test", false}}) {
        const Outcome o = dialAndEcho("wss://" + std::string(c.host) + ":" + port + "/echo");
        EXPECT_EQ(!o.ec, c.accepted) << c.host << ": " << o.ec.message();
        EXPECT_EQ(o.echoed, c.accepted ? "hello" : "") << c.host;
        EXPECT_EQ(o.status, c.accepted ? 101 : 0) << c.host;
        EXPECT_TRUE(peer.process->waitFor("connect " + std::string(c.host) + ":" + port)) << c.host;
    }
    // Loopback hosts never go through the proxy.
    const Outcome direct = dialAndEcho(peer.wssUrl("/echo"));
    EXPECT_FALSE(direct.ec);
    for (const auto& line : peer.process->drain(200ms)) EXPECT_FALSE(line.starts_with("connect ")) << line;
}

TEST(Dial, NoProxyBypassesTheProxy) {
    WsPeer peer;
    const kestrune::test::ScopedEnv proxy{{"HTTPS_PROXY", "127.0.0.1:" + std::to_string(peer.proxy)},
                                          {"https_proxy", std::nullopt}, {"no_proxy", std::nullopt}};
    const std::string port = std::to_string(peer.wss);
    struct Case {
        std::string noProxy;
        bool viaProxy;
    };
    const Case cases[] = {{"lobby.test", false}, {".test", false}, {"other.test , LOBBY.TEST", false},
                          {"lobby.test:" + port, false}, {"lobby.test:1", true}, {"*", false},
                          {"obby.test", true}, {"other.test", true}};
    for (const Case& c : cases) {
        const kestrune::test::ScopedEnv noProxy{{"NO_PROXY", c.noProxy}};
        // Without the proxy, lobby.test does not resolve here, and the dial fails.
        const Outcome o = dialAndEcho("wss://lobby.test:" + port + "/echo", 3s);
        EXPECT_EQ(!o.ec, c.viaProxy) << c.noProxy;
        const bool tunnelled = peer.process->waitFor("connect lobby.test:" + port, 300ms).has_value();
        EXPECT_EQ(tunnelled, c.viaProxy) << c.noProxy;
    }
}

TEST(Dial, TokenBoundsAStalledServer) {
    // A listener that never accepts: TCP connects, TLS never answers.
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, {asio::ip::address_v4::loopback(), 0});
    const auto start = std::chrono::steady_clock::now();
    const Outcome o = dialAndEcho("wss://127.0.0.1:" + std::to_string(a.local_endpoint().port()) + "/api/host", 300ms);
    EXPECT_EQ(o.ec, kestrune::async::Error::cancelled);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

namespace {

// What the stand-in for the system's settings answers, and how often it was asked.
kestrune::dial::SystemProxy systemAnswer;
int systemAsked = 0;

asio::awaitable<kestrune::dial::SystemProxy> standInSystemProxy(const ws::Url&, std::stop_token) {
    ++systemAsked;
    co_return systemAnswer;
}

}  // namespace

TEST(Dial, TakesTheSystemProxyOnlyWhereTheEnvironmentNamesNone) {
    WsPeer peer;
    const std::string port = std::to_string(peer.wss);
    const std::string viaPeer = "127.0.0.1:" + std::to_string(peer.proxy);
    int closedPort;
    {
        asio::io_context io;
        asio::ip::tcp::acceptor a(io, {asio::ip::address_v4::loopback(), 0});
        closedPort = a.local_endpoint().port();
    }
    const std::string closed = "127.0.0.1:" + std::to_string(closedPort);
    struct Case {
        const char* name;
        std::optional<std::string> httpsProxy, noProxy;
        // The system's proxies, in a script's form ("PROXY a; DIRECT", or
        // one address); nullopt: none.
        std::optional<std::string> system;
        std::string host;
        bool asked, tunnelled;
        kestrune::dial::ProxySource source;
    };
    const Case cases[] = {
        {"system proxy", std::nullopt, std::nullopt, viaPeer, "lobby.test", true, true, kestrune::dial::ProxySource::system},
        {"environment wins", viaPeer, std::nullopt, closed, "lobby.test", false, true, kestrune::dial::ProxySource::env},
        {"NO_PROXY keeps its meaning", closed, "lobby.test", viaPeer, "lobby.test", false, false,
         kestrune::dial::ProxySource::env},
        {"system names none", std::nullopt, std::nullopt, std::nullopt, "lobby.test", true, false,
         kestrune::dial::ProxySource::system},
        {"loopback never asks", std::nullopt, std::nullopt, closed, "127.0.0.1", false, false,
         kestrune::dial::ProxySource::none},
        // A script's list is tried in its order: the next entry when one
        // refuses the connection, or cannot reach the lobby directly.
        {"the first proxy refuses", std::nullopt, std::nullopt, "PROXY " + closed + "; PROXY " + viaPeer, "lobby.test",
         true, true, kestrune::dial::ProxySource::system},
        {"DIRECT fails, then the proxy", std::nullopt, std::nullopt, "DIRECT; PROXY " + viaPeer, "lobby.test", true,
         true, kestrune::dial::ProxySource::system},
    };
    for (const Case& c : cases) {
        const kestrune::test::ScopedEnv env{{"HTTPS_PROXY", c.httpsProxy}, {"https_proxy", std::nullopt},
                                            {"NO_PROXY", c.noProxy}, {"no_proxy", std::nullopt}};
        systemAnswer = {std::nullopt, kestrune::dial::ProxySource::system, {}};
        if (c.system) {
            auto proxies = kestrune::dial::scriptProxies(*c.system);
            systemAnswer.proxy = proxies.front();
            systemAnswer.fallbacks.assign(proxies.begin() + 1, proxies.end());
        }
        systemAsked = 0;
        const std::string url = "wss://" + c.host + ":" + port + "/echo";
        kestrune::dial::ProxyRoute choice;
        boost::system::error_code ec;
        EXPECT_TRUE(runCoroutine([&]() -> asio::awaitable<void> {
            kestrune::async::Context root;
            choice = co_await kestrune::dial::proxyRoute(*kestrune::ws::parseUrl(url), &standInSystemProxy, root.token());
            kestrune::async::Deadline limit(co_await asio::this_coro::executor, root.token(), 3s);
            auto r = co_await kestrune::dial::dial(url, limit.token(), kestrune::platform::secureRandom, nullptr, nullptr, nullptr,
                                       &standInSystemProxy);
            ec = r.ec;
        })) << c.name;
        EXPECT_EQ(choice.source, c.source) << c.name;
        EXPECT_EQ(systemAsked, c.asked ? 2 : 0) << c.name;  // once for the choice, once for the dial
        // lobby.test resolves only through the proxy; 127.0.0.1 is reached directly.
        EXPECT_EQ(!ec, c.tunnelled || c.host == "127.0.0.1") << c.name << ": " << ec.message();
        const bool tunnelled = peer.process->waitFor("connect " + c.host + ":" + port, 300ms).has_value();
        EXPECT_EQ(tunnelled, c.tunnelled) << c.name;
    }
}

namespace {

struct ListDial {
    boost::system::error_code ec;
    int proxyStatus = 0;
    std::string echoed;
    std::chrono::steady_clock::duration took{};
};

// Dials url through the list as the session does: under a deadline, each
// entry its share of it, with memory as the bad proxies' memory.
ListDial dialThroughList(const std::string& url, const std::string& list, std::chrono::milliseconds deadline,
                         kestrune::dial::BadProxies& memory) {
    ListDial out;
    const kestrune::test::ScopedEnv env{{"HTTPS_PROXY", std::nullopt}, {"https_proxy", std::nullopt}};
    EXPECT_TRUE(runCoroutine([&]() -> asio::awaitable<void> {
        kestrune::async::Context root;
        const auto start = std::chrono::steady_clock::now();
        kestrune::async::Deadline limit(co_await asio::this_coro::executor, root.token(), deadline);
        auto r = co_await kestrune::dial::dial(url, limit.token(), kestrune::platform::secureRandom, nullptr, nullptr, nullptr,
                                   kestrune::test::scriptLookup(list), {start + deadline, &memory});
        out.took = std::chrono::steady_clock::now() - start;
        out.ec = r.ec;
        out.proxyStatus = r.proxyStatus;
        if (!r.connection) co_return;
        const std::string hello = "hello";
        boost::system::error_code ec;
        co_await r.connection->write(limit.token(), ws::MessageType::text, std::as_bytes(std::span(hello)), ec);
        auto m = co_await r.connection->read(limit.token(), ec);
        if (!ec) out.echoed.assign(reinterpret_cast<const char*>(m.data.data()), m.data.size());
    }, 30s));
    return out;
}

}  // namespace

// The entries of a script's list, against real proxies: an entry that cannot
// be reached, or cannot reach the server (5xx, a close), passes the dial on to
// the next within its share of the deadline; a proxy that refuses the tunnel
// ends it, as does a TLS failure behind a tunnel. The lobby's address is not a
// loopback name, so the list applies and DIRECT reaches the peer.
TEST(Dial, WalksAScriptsListAsABrowserDoes) {
    WsPeer peer;
    kestrune::test::ListProxies proxies;
    int closedPort;
    {
        asio::io_context io;
        asio::ip::tcp::acceptor a(io, {asio::ip::address_v4::loopback(), 0});
        closedPort = a.local_endpoint().port();
    }
    const std::string down = "127.0.0.1:" + std::to_string(closedPort);
    const auto proxy = [&](const char* name) { return proxies.entry(name); };
    const std::string url = "wss://[::ffff:127.0.0.1]:" + std::to_string(peer.wss) + "/echo";
    struct Case {
        std::string list;
        bool connects;
        boost::system::error_code ec;  // when it does not; none: any (a TLS backend's own)
        int proxyStatus;
        std::vector<std::string> asked;  // the proxies asked for a tunnel, in order
    };
    const boost::system::error_code refused = kestrune::async::Error::proxyRefused;
    const boost::system::error_code none;
    const Case cases[] = {
        {proxy("silent") + "; " + proxy("good"), true, none, 0, {"silent", "good"}},
        {"PROXY " + down + "; " + proxy("good"), true, none, 0, {"good"}},
        {proxy("407") + "; " + proxy("good"), false, refused, 407, {"407"}},
        {proxy("407") + "; DIRECT", false, refused, 407, {"407"}},
        {proxy("403") + "; DIRECT", false, refused, 403, {"403"}},
        {proxy("502") + "; DIRECT", true, none, 0, {"502"}},
        {proxy("close") + "; DIRECT", true, none, 0, {"close"}},
        {"PROXY " + down + "; DIRECT", true, none, 0, {}},
        {proxy("wrongcert") + "; " + proxy("good"), false, none, 0, {"wrongcert"}},
        // The list's own order: the first entry first.
        {proxy("good") + "; " + proxy("407"), true, none, 0, {"good"}},
        // DIRECT after the first entry is an entry like any other.
        {proxy("502") + "; DIRECT; " + proxy("407"), true, none, 0, {"502"}},
    };
    for (const Case& c : cases) {
        kestrune::dial::BadProxies memory;
        // The session's deadline: a silent first entry leaves the next its share.
        const ListDial d = dialThroughList(url, c.list, 12s, memory);
        EXPECT_EQ(!d.ec, c.connects) << c.list << ": " << d.ec.message();
        if (c.connects) {
            EXPECT_EQ(d.echoed, "hello") << c.list;
        } else if (c.ec) {
            EXPECT_EQ(d.ec, c.ec) << c.list << ": " << d.ec.message();
        }
        EXPECT_EQ(d.proxyStatus, c.proxyStatus) << c.list;
        EXPECT_LT(d.took, 12s) << c.list;
        EXPECT_EQ(proxies.asked(), c.asked) << c.list;
    }
}

// A proxy that could not be reached is tried last by the dials after it, for
// as long as it is remembered, and first again once it is forgotten.
TEST(Dial, RemembersABadProxyAndTriesItLast) {
    WsPeer peer;
    kestrune::test::ListProxies proxies;
    const std::string url = "wss://[::ffff:127.0.0.1]:" + std::to_string(peer.wss) + "/echo";
    const std::string list = proxies.entry("silent") + "; " + proxies.entry("good");
    auto now = std::chrono::steady_clock::now();
    kestrune::dial::BadProxies memory([&] { return now; });
    struct Step {
        std::chrono::minutes later;
        std::vector<std::string> asked;
    };
    const Step steps[] = {
        {0min, {"silent", "good"}},  // the silent one's share runs out, then the good one
        {0min, {"good"}},            // remembered: last, and the good one carries it
        {4min, {"good"}},
        {2min, {"silent", "good"}},  // forgotten after kestrune::dial::badProxyLifetime
    };
    for (const Step& s : steps) {
        now += s.later;
        const ListDial d = dialThroughList(url, list, 2s, memory);
        EXPECT_FALSE(d.ec) << d.ec.message();
        EXPECT_EQ(proxies.asked(), s.asked) << s.later.count();
    }
}

// The share of what is left: equal parts, the last entry all of it.
TEST(Dial, EachEntryGetsItsShareOfWhatIsLeft) {
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(kestrune::dial::entryShare(t0 + 12s, t0, 3), 4s);
    EXPECT_EQ(kestrune::dial::entryShare(t0 + 12s, t0 + 1s, 2), 5500ms);
    EXPECT_EQ(kestrune::dial::entryShare(t0 + 12s, t0 + 7s, 1), 5s);
    EXPECT_EQ(kestrune::dial::entryShare(t0 + 12s, t0 + 13s, 1), 0s);
    EXPECT_EQ(kestrune::dial::entryShare(std::chrono::steady_clock::time_point::max(), t0, 2),
              std::chrono::steady_clock::duration::max());
}
