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
        kestrune::dial::ProxyChoice choice;
        boost::system::error_code ec;
        EXPECT_TRUE(runCoroutine([&]() -> asio::awaitable<void> {
            kestrune::async::Context root;
            choice = co_await kestrune::dial::proxyChoice(url, &standInSystemProxy, root.token());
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
