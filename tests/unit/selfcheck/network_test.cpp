#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <map>
#include <string>

#include "selfcheck/self_check.hpp"
#include "support/list_proxies.hpp"
#include "support/scoped_env.hpp"
#include "support/ws_peer.hpp"
#include "dial/bad_proxies.hpp"

namespace asio = boost::asio;
namespace selfcheck = kestrune::selfcheck;
using namespace std::chrono_literals;

namespace {

std::map<std::string, std::string> factsOf(const kestrune::selfcheck::CheckLine& line) {
    std::map<std::string, std::string> facts;
    for (const auto& [k, v] : line.facts) facts[k] = v;
    return facts;
}

}  // namespace

// The network line walks the list as the dial does and names the entry that
// carried it: an entry that cannot be reached, or cannot reach the lobby,
// is passed over (and named with its error); a proxy that refuses ends the
// walk. The lobby's address is not a loopback name, so the list applies and
// DIRECT reaches the peer.
TEST(SelfCheckNetwork, WalksTheListAsTheDialDoes) {
    kestrune::test::WsPeer peer;
    kestrune::test::ListProxies proxies;
    const kestrune::test::ScopedEnv env{{"HTTPS_PROXY", std::nullopt}, {"https_proxy", std::nullopt}};
    int closedPort;
    {
        asio::io_context io;
        asio::ip::tcp::acceptor a(io, {asio::ip::address_v4::loopback(), 0});
        closedPort = a.local_endpoint().port();
    }
    const std::string down = "127.0.0.1:" + std::to_string(closedPort);
    const std::string url = "wss://[::ffff:127.0.0.1]:" + std::to_string(peer.wss) + "/echo";
    struct Case {
        std::string list;
        bool reached;
        std::map<std::string, std::string> facts;  // facts the line must hold
        std::vector<std::string> asked;
    };
    const std::string good = proxies.ports.at("good");
    const Case cases[] = {
        {"PROXY " + down + "; " + proxies.entry("good"), true,
         {{"via", good}, {"proxy", good}, {"hop", "lobby"}, {"proxy.status", "200"}, {"entry.0", down},
          {"list", down + "," + good}, {"proxy.source", "pac"}},
         {"good"}},
        {proxies.entry("502") + "; DIRECT", true,
         {{"via", "direct"}, {"proxy", "none"}, {"hop", "lobby"}, {"entry.0", proxies.ports.at("502")},
          {"entry.0.error", "proxy"}, {"entry.0.status", "502"}},
         {"502"}},
        {proxies.entry("407") + "; " + proxies.entry("good"), false,
         {{"proxy", proxies.ports.at("407")}, {"hop", "proxy"}, {"proxy.status", "407"},
          {"tunnel.error", "proxy-refused"}},
         {"407"}},
        {proxies.entry("good") + "; DIRECT", true, {{"via", good}}, {"good"}},
    };
    for (const Case& c : cases) {
        kestrune::selfcheck::CheckLine line;
        bool reached = false;
        EXPECT_TRUE(kestrune::test::runCoroutine([&]() -> asio::awaitable<void> {
            reached = co_await selfcheck::checkNetwork(url, line, kestrune::test::scriptLookup(c.list));
        }, 30s)) << c.list;
        EXPECT_EQ(reached, c.reached) << c.list;
        EXPECT_EQ(line.status == kestrune::selfcheck::CheckStatus::ok, c.reached) << c.list;
        const auto facts = factsOf(line);
        for (const auto& [k, v] : c.facts) {
            const auto it = facts.find(k);
            EXPECT_TRUE(it != facts.end() && it->second == v)
                << c.list << ": " << k << "=" << (it == facts.end() ? "(missing)" : it->second);
        }
        if (!c.reached) EXPECT_EQ(facts.count("via"), 0u) << c.list;
        EXPECT_EQ(proxies.asked(), c.asked) << c.list;
    }
    // The entry that failed is remembered, for the dial that follows the check.
    EXPECT_TRUE(kestrune::dial::badProxies().remembered(*kestrune::ws::parseProxyAddress(down)));
}
