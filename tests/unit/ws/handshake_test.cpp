#include <gtest/gtest.h>

#include "ws/handshake.hpp"

namespace http = boost::beast::http;
using namespace kestrune::ws;

TEST(Handshake, AcceptValueOfRfc6455) {
    EXPECT_EQ(acceptFor("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(Handshake, TokenLists) {
    struct Case {
        std::vector<std::string> values;
        bool has;
    };
    const Case cases[] = {
        {{"Upgrade"}, true},
        {{"keep-alive, UPGRADE"}, true},
        {{"keep-alive", " upgrade "}, true},
        {{"upgraded"}, false},
        {{"keep-alive"}, false},
        {{}, false},
    };
    for (const Case& c : cases) {
        http::fields f;
        for (const auto& v : c.values) f.insert(http::field::connection, v);
        EXPECT_EQ(headerHasToken(f, http::field::connection, "upgrade"), c.has);
    }
}

TEST(Handshake, RequestForm) {
    Url u;
    u.host = "lobby.example";
    u.port = "443";
    u.target = "/api/host?x=1";
    EXPECT_EQ(handshakeRequest(u, "KEY"),
              "GET /api/host?x=1 HTTP/1.1\r\nHost: lobby.example\r\nUser-Agent: kestrune-host/1.0\r\n"
              "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: KEY\r\n\r\n");
}
