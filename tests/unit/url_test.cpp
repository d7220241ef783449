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
