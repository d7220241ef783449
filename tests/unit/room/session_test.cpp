#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>

#include "link/json_write.hpp"
#include "platform/platform.hpp"
#include "room/session.hpp"
#include "support/child_process.hpp"
#include "support/scoped_env.hpp"

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;
using namespace kestrune::host;
using namespace kestrune::room;
using kestrune::test::ChildProcess;

namespace {

// lobby.js, the game as a UDP echo on a free port, and an App driven the way
// the control handler drives it.
class SessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string certs = kestrune::test::testCertificates();
        lobby = std::make_unique<ChildProcess>(
            std::vector<std::string>{"node", kestrune::test::testsDir() + "/peers/lobby.js", certs});
        auto first = lobby->readLine(20s);
        ASSERT_TRUE(first);
        options.url = "wss://127.0.0.1:" +
                      std::to_string(boost::json::parse(*first).as_object().at("port").as_int64()) + "/api/host";
        options.gamePort = game.local_endpoint().port();
        asio::co_spawn(io, echoGame(), asio::detached);
    }

    asio::awaitable<void> echoGame() {
        std::array<char, 4096> buf;
        for (;;) {
            udp::endpoint from;
            boost::system::error_code ec;
            const std::size_t n = co_await game.async_receive_from(asio::buffer(buf), from,
                                                                   asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            const std::string reply = "ack:" + std::string(buf.data(), n);
            game.send_to(asio::buffer(reply), from, 0, ec);
        }
    }

    void command(const std::string& line) {
        lobby->writeLine(line);
        ASSERT_TRUE(lobby->waitFor("ok "));
    }

    // What the control handler does for an accepted start.
    void start(const std::string& name = "一起开黑", bool hidden = false) { startUnder(root.token(), name, hidden); }

    // As the control handler does it: under the lock, which is still held
    // when startSession returns.
    void startUnder(const std::stop_token& parent, const std::string& name = "一起开黑", bool hidden = false) {
        AppLock lock(app);
        startSession(app, io.get_executor(), parent, kestrune::link::Create{name, "2.98", hidden}, options);
        EXPECT_TRUE(app.uiState.Busy);
        EXPECT_EQ(app.uiState.Error, "");
    }

    void stop(std::string_view text = "") {
        AppLock lock(app);
        app.stop(text);
    }

    UiState state() {
        AppLock lock(app);
        return app.uiState;
    }

    std::int64_t generation() {
        AppLock lock(app);
        return app.generation;
    }

    bool sessionCurrent() {
        AppLock lock(app);
        return static_cast<bool>(app.cancel);
    }

    bool until(const std::function<bool(const UiState&)>& pred, std::chrono::milliseconds limit = 10s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!pred(state())) {
            if (std::chrono::steady_clock::now() > end) return false;
            io.run_for(10ms);
        }
        return true;
    }

    static bool idle(const UiState& s) { return !s.Busy && !s.Active; }
    static bool live(const UiState& s) { return s.Active != nullptr; }

    asio::io_context io;
    udp::socket game{io, udp::endpoint(asio::ip::address_v4::loopback(), 0)};
    std::unique_ptr<ChildProcess> lobby;
    kestrune::room::SessionOptions options;
    kestrune::async::Context root;
    App app;
};

}  // namespace

TEST_F(SessionTest, PublishesRelaysAndEndsWhenTheLobbyCloses) {
    start("Room (1)", true);
    EXPECT_TRUE(state().Busy);
    ASSERT_TRUE(until(live));
    const UiState s = state();
    EXPECT_FALSE(s.Busy);
    EXPECT_EQ(s.Error, "");
    EXPECT_EQ(s.Active->Name, "Room (1)");
    EXPECT_TRUE(s.Active->Hidden);
    auto create = lobby->waitFor("create ");
    ASSERT_TRUE(create);
    EXPECT_EQ(*create + "\n", "create " + kestrune::link::encodeCreate({"Room (1)", "2.98", true}));

    // A remote player's datagram reaches the game and the answer comes back.
    const auto address = s.Active->Address;
    const auto colon = address.rfind(':');
    udp::socket player(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    player.send_to(asio::buffer(std::string("ping")),
                   udp::endpoint(asio::ip::make_address(address.substr(0, colon)),
                                 static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1)))));
    std::string reply;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            std::array<char, 64> buf;
            const std::size_t n = co_await player.async_receive(asio::buffer(buf), asio::use_awaitable);
            reply.assign(buf.data(), n);
        },
        asio::detached);
    ASSERT_TRUE(until([&](const UiState&) { return !reply.empty(); }));
    EXPECT_EQ(reply, "ack:ping");

    const std::int64_t before = generation();
    command("close");
    ASSERT_TRUE(until(idle));
    EXPECT_EQ(state().Error, kestrune::room::endTextLive);
    EXPECT_EQ(generation(), before + 1);
    EXPECT_FALSE(sessionCurrent());
}

TEST_F(SessionTest, FailuresBeforeGoingLive) {
    struct Case {
        std::string mode;
        std::string error;
        std::string lobbySees;  // a line the lobby prints, if any
    };
    const Case cases[] = {
        {"status 429", std::string(kestrune::room::endTextTooFast), ""},
        {"status 503", std::string(kestrune::room::endTextDefault), ""},
        {"error <房间已满> & 再试", "<房间已满> & 再试", "host-closed 1006"},
        {"closebefore", std::string(kestrune::room::endTextDefault), "host-closed 1000 no"},
        {"welcome {\"room\":", std::string(kestrune::room::endTextDefault), "host-closed 1007 failed to unmarshal JSON"},
        {"welcome {\"room\":{\"created\":1.5}}", std::string(kestrune::room::endTextDefault),
         "host-closed 1007 failed to unmarshal JSON"},
        {"size 2053", std::string(kestrune::room::endTextDefault), "host-closed 1009 read limited at 2053 bytes"},
    };
    for (const Case& c : cases) {
        command("mode " + c.mode);
        start();
        ASSERT_TRUE(until(idle)) << c.mode;
        EXPECT_EQ(state().Error, c.error) << c.mode;
        EXPECT_FALSE(sessionCurrent());
        if (!c.lobbySees.empty()) {
            EXPECT_TRUE(lobby->waitFor(c.lobbySees)) << c.mode;
        }
    }
}

TEST_F(SessionTest, WelcomeFormsThatPublish) {
    const std::string modes[] = {"size 2052", "binary", "welcome null", "welcome {}"};
    for (const std::string& m : modes) {
        command("mode " + m);
        start();
        ASSERT_TRUE(until(live)) << m;
        if (m.starts_with("welcome")) {
            EXPECT_EQ(state().Active->Name, "");
            EXPECT_EQ(state().Active->Address, "");
        } else {
            EXPECT_EQ(state().Active->Name, "一起开黑");
        }
        stop();
        ASSERT_TRUE(lobby->waitFor("host-closed 1006")) << m;  // closed without a close frame
    }
}

TEST_F(SessionTest, NoWelcomeWithinTheConnectDeadline) {
    options.connectTimeout = 300ms;
    command("mode silent");
    const auto t0 = std::chrono::steady_clock::now();
    start();
    ASSERT_TRUE(until(idle));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
    EXPECT_EQ(state().Error, kestrune::room::endTextDefault);
    EXPECT_TRUE(lobby->waitFor("host-closed 1006"));
}

TEST_F(SessionTest, TheConnectDeadlineDoesNotCutALiveRelay) {
    options.connectTimeout = 300ms;
    start();
    ASSERT_TRUE(until(live));
    io.run_for(1s);
    EXPECT_TRUE(live(state()));
    stop();
}

TEST_F(SessionTest, SupersededSessionsLeaveNoTrace) {
    command("mode silent");
    start();
    io.run_for(200ms);
    stop();  // while connecting
    EXPECT_TRUE(idle(state()));
    EXPECT_TRUE(lobby->waitFor("host-closed 1006"));
    command("mode normal");
    start();  // the next session is not disturbed by the first one's end
    io.run_for(300ms);
    ASSERT_TRUE(until(live));
    EXPECT_EQ(state().Error, "");

    // The watchdog's text stays; the session's end text is not shown.
    stop("游戏端口已关闭，房间已下线。");
    EXPECT_TRUE(lobby->waitFor("host-closed 1006"));
    io.run_for(200ms);
    EXPECT_EQ(state().Error, "游戏端口已关闭，房间已下线。");
    EXPECT_TRUE(idle(state()));
}

// A dial that fails before its first wait: the session must not run while the
// starter still holds the lock (that would lock it twice on this thread), and
// it ends idle with the default text.
TEST_F(SessionTest, ADialThatFailsAtOnceEndsIdle) {
    struct Case {
        std::string what;
        std::function<void()> arrange;
        bool rootStopped = false;
    };
    const std::string lobbyURL = options.url;
    const Case cases[] = {
        {"the session's context already stopped", [] {}, true},
        {"a random source that fails", [&] { options.random = [](std::span<std::byte>) { return false; }; }},
        {"a random source that throws",
         [&] { options.random = [](std::span<std::byte>) -> bool { throw std::runtime_error("no entropy"); }; }},
        // Not a loopback name, so that HTTPS_PROXY applies.
        {"an unusable proxy", [&] { options.url = "wss://[::ffff:127.0.0.1]:1/api/host"; }},
    };
    const kestrune::test::ScopedEnv proxy{{"HTTPS_PROXY", "socks5://127.0.0.1:1080"}, {"NO_PROXY", std::nullopt},
                                          {"https_proxy", std::nullopt}, {"no_proxy", std::nullopt}};
    for (const Case& c : cases) {
        options.url = lobbyURL;
        options.random = nullptr;
        c.arrange();
        kestrune::async::Context parent(root.token());
        if (c.rootStopped) parent.cancel();
        const std::int64_t before = generation();
        startUnder(parent.token());
        ASSERT_TRUE(until(idle, 5s)) << c.what;
        EXPECT_EQ(state().Error, kestrune::room::endTextDefault) << c.what;
        EXPECT_EQ(generation(), before + 2) << c.what;  // the start and the session's own stop
        EXPECT_FALSE(sessionCurrent()) << c.what;
    }
}

// The close handshake after an undecodable Welcome belongs to the connecting
// phase: a lobby that never answers it cannot keep the start busy past the
// connect deadline.
TEST_F(SessionTest, TheCloseAfterABadWelcomeEndsWithTheConnectDeadline) {
    options.connectTimeout = 600ms;
    command("mode mute {\"room\":");
    const auto t0 = std::chrono::steady_clock::now();
    start();
    ASSERT_TRUE(until(idle, 10s));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    EXPECT_EQ(state().Error, kestrune::room::endTextDefault);
}

// The lobby socket's keepalive, read back from the system: idle 30 s, then 5
// probes 5 s apart, and unacknowledged data bounded by the same 55 s, the
// figures that the end of a room on a dead path is built on.
TEST(LobbyKeepAlive, TheSystemReportsWhatWasSet) {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    asio::ip::tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    const kestrune::platform::KeepAliveOutcome set = kestrune::room::keepLobbyAlive(static_cast<std::uintptr_t>(client.native_handle()));
    EXPECT_EQ(set.via, kestrune::platform::KeepAliveWay::options);
    EXPECT_TRUE(set.complete);
    const kestrune::platform::KeepAliveSettings s =
        kestrune::platform::keepAliveSettings(static_cast<std::uintptr_t>(client.native_handle()));
    EXPECT_EQ(s.enabled, true);
    EXPECT_EQ(s.idleSeconds, 30);
    EXPECT_EQ(s.intervalSeconds, 5);
    EXPECT_EQ(s.count, 5);
    EXPECT_EQ(s.userTimeoutMs, 55000);
}
