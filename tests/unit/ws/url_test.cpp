#include <gtest/gtest.h>

#include "ws/url.hpp"

using namespace kestrune::ws;

TEST(Url, ParseAndResolve) {
    auto u = parseUrl("wss://Lobby.Example:8443/api/host");
    ASSERT_TRUE(u);
    EXPECT_TRUE(u->secure);
    EXPECT_EQ(u->host, "lobby.example");
    EXPECT_EQ(u->port, "8443");
    EXPECT_EQ(u->hostHeader(), "lobby.example:8443");
    EXPECT_EQ(parseUrl("ws://h")->target, "/");
    EXPECT_EQ(parseUrl("https://h:443/x")->hostHeader(), "h");
    EXPECT_EQ(parseUrl("wss://[::1]:9/p")->hostHeader(), "[::1]:9");
    for (const char* bad : {"ftp://h/", "h/x", "wss://:5/", "wss://h:0/", "wss://h:70000/", "wss://u@h/"}) {
        EXPECT_FALSE(parseUrl(bad)) << bad;
    }
    struct Case {
        const char* location;
        const char* host;
        const char* target;
        bool secure;
    };
    const Case cases[] = {
        {"ws://other:81/a", "other", "/a", false},
        {"//third/b", "third", "/b", true},
        {"/root?q", "base", "/root?q", true},
        {"next", "base", "/api/next", true},
        {"../up", "base", "/up", true},
        {"./same/", "base", "/api/same/", true},
        {"?only", "base", "/api/host?only", true},
    };
    const Url base = *parseUrl("wss://base/api/host?old");
    for (const Case& c : cases) {
        auto r = resolveReference(base, c.location);
        ASSERT_TRUE(r) << c.location;
        EXPECT_EQ(r->host, c.host) << c.location;
        EXPECT_EQ(r->target, c.target) << c.location;
        EXPECT_EQ(r->secure, c.secure) << c.location;
    }
}

TEST(Url, ProxyAddresses) {
    struct Case {
        std::string text;
        bool ok;
        std::string host, port;
        std::optional<std::string> user;
        std::string password;
        bool secure = false;
    };
    const Case cases[] = {
        {"http://proxy:3128", true, "proxy", "3128", std::nullopt, ""},
        {"proxy:3128", true, "proxy", "3128", std::nullopt, ""},  // http assumed
        {"http://user:pw@proxy:3128", true, "proxy", "3128", "user", "pw"},
        {"us%20er:p%40ss%3Aw@proxy:3128/", true, "proxy", "3128", "us er", "p@ss:w"},
        {"http://a:b@c@proxy", true, "proxy", "80", "a", "b@c"},  // the last @ ends the credentials
        {"http://user@proxy:1", true, "proxy", "1", "user", ""},
        {"https://proxy:443", true, "proxy", "443", std::nullopt, "", true},
        {"http://u:%zz@proxy:1", false, "", "", std::nullopt, ""},
        {"http://proxy:99999", false, "", "", std::nullopt, ""},
        {"socks5://proxy:1080", false, "", "", std::nullopt, ""},
        {"http://user:pw@", false, "", "", std::nullopt, ""},
    };
    for (const Case& c : cases) {
        const auto p = parseProxyAddress(c.text);
        ASSERT_EQ(p.has_value(), c.ok) << c.text;
        if (!p) continue;
        EXPECT_EQ(p->url.host, c.host) << c.text;
        EXPECT_EQ(p->url.port, c.port) << c.text;
        EXPECT_EQ(p->url.secure, c.secure) << c.text;
        EXPECT_EQ(p->user, c.user) << c.text;
        EXPECT_EQ(p->password, c.password) << c.text;
    }
}
