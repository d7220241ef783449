#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>

#include "host/app.hpp"

using namespace kestrune::host;
using kestrune::link::Room;

TEST(App, StopReturnsToIdle) {
    App app;
    int cancelled = 0;
    AppLock lock(app);
    app.uiState.Version = "2.98";
    app.uiState.Game = true;
    app.uiState.Active = std::make_shared<Room>();
    app.uiState.Error = "old";
    app.cancel = [&] { ++cancelled; };
    app.generation = 4;
    app.stop("游戏端口已关闭，房间已下线。");
    EXPECT_EQ(cancelled, 1);
    EXPECT_FALSE(app.cancel);
    EXPECT_EQ(app.generation, 5);
    EXPECT_FALSE(app.uiState.Active);
    EXPECT_FALSE(app.uiState.Busy);
    EXPECT_EQ(app.uiState.Error, "游戏端口已关闭，房间已下线。");
    EXPECT_EQ(app.uiState.Version, "2.98");
    EXPECT_TRUE(app.uiState.Game);

    // Stop while idle still advances the counter and clears the message.
    app.stop("");
    EXPECT_EQ(cancelled, 1);
    EXPECT_EQ(app.generation, 6);
    EXPECT_EQ(app.uiState.Error, "");
}

TEST(App, StopFromBusy) {
    App app;
    AppLock lock(app);
    app.uiState.Busy = true;
    bool called = false;
    app.cancel = [&] { called = true; };
    app.stop("");
    EXPECT_TRUE(called);
    EXPECT_FALSE(app.uiState.Busy);
}

TEST(App, TheGuardReleasesTheLockOnEveryWayOut) {
    App app;
    try {
        AppLock lock(app);
        app.stop("");
        throw std::runtime_error("fault while the lock is held");
    } catch (const std::runtime_error&) {
    }
    if (!app.mu.try_lock()) {
        ADD_FAILURE() << "the lock was left held";
        return;
    }
    app.mu.unlock();
}

TEST(App, StateJson) {
    App app;
    AppLock lock(app);
    UiState& s = app.uiState;
    EXPECT_EQ(encodeState(app), "{\"version\":\"\",\"active\":null,\"error\":\"\",\"game\":false,\"busy\":false}\n");

    s.Version = "2.98";
    s.Game = true;
    s.Busy = true;
    s.Error = "a<b>&c";
    EXPECT_EQ(encodeState(app),
              "{\"version\":\"2.98\",\"active\":null,\"error\":\"a\\u003cb\\u003e\\u0026c\",\"game\":true,"
              "\"busy\":true}\n");

    auto room = std::make_shared<Room>();
    room->Name = "一起开黑";
    room->Version = "2.98";
    room->Address = "<127.0.0.1:4000>";
    room->Created = 1765000000;
    s = UiState{"2.98", room, "", true, false};
    EXPECT_EQ(encodeState(app),
              "{\"version\":\"2.98\",\"active\":{\"name\":\"一起开黑\",\"version\":\"2.98\",\"hidden\":false,"
              "\"address\":\"\\u003c127.0.0.1:4000\\u003e\",\"created\":1765000000},\"error\":\"\","
              "\"game\":true,\"busy\":false}\n");
}

namespace {

struct FixedRelay final : kestrune::host::RelayView {
    kestrune::host::RelayTraffic t;
    mutable std::chrono::steady_clock::time_point askedAt{};
    kestrune::host::RelayTraffic traffic(std::chrono::steady_clock::time_point now) const override {
        askedAt = now;
        return t;
    }
};

}  // namespace

TEST(App, RelayJson) {
    using namespace std::chrono_literals;
    App app;
    AppLock lock(app);
    const std::chrono::steady_clock::time_point now{100h};
    const std::string noLine =
        "\"lobby\":{\"rttMs\":null,\"rttMedianMs\":null,\"rttMaxMs\":null,\"pingsSent\":0,\"pingsLost\":0,"
        "\"lostLastMinute\":0,\"lostInRow\":0,\"bytesUp\":0,\"bytesDown\":0,\"queuedBytes\":0,\"queuedMs\":0}";
    const std::string idle = "{\"live\":false,\"seconds\":0," + noLine + ",\"gameSilent\":false,\"players\":[],\"dropped\":0}\n";
    EXPECT_EQ(encodeRelay(app, now), idle);

    FixedRelay relay;
    relay.t.liveSince = now - 3723999ms;
    relay.t.players = {{7, 1, 3, 2, 30, 28, 1500ms, 250ms}, {0xfffffffeu, 3, 1, 0, 2048, 0, 0ms, std::nullopt}};
    relay.t.dropped = 4;
    relay.t.gameSilent = true;
    relay.t.lobby = {41ms, 38ms, 120ms, 25, 2, 1, 0, 123456, 7890123, 4100, 230ms};
    app.relay = &relay;
    // Counts left behind by a relay that is no longer the live room are not shown.
    EXPECT_EQ(encodeRelay(app, now), idle);

    app.uiState.Active = std::make_shared<Room>();
    EXPECT_EQ(encodeRelay(app, now),
              "{\"live\":true,\"seconds\":3723,"
              "\"lobby\":{\"rttMs\":41,\"rttMedianMs\":38,\"rttMaxMs\":120,\"pingsSent\":25,\"pingsLost\":2,"
              "\"lostLastMinute\":1,\"lostInRow\":0,\"bytesUp\":123456,\"bytesDown\":7890123,\"queuedBytes\":4100,"
              "\"queuedMs\":230},\"gameSilent\":true,\"players\":["
              "{\"number\":7,\"order\":1,\"toGame\":3,\"fromGame\":2,\"bytesToGame\":30,\"bytesFromGame\":28,"
              "\"idleMs\":1500,\"gameIdleMs\":250},"
              "{\"number\":4294967294,\"order\":3,\"toGame\":1,\"fromGame\":0,\"bytesToGame\":2048,\"bytesFromGame\":0,"
              "\"idleMs\":0,\"gameIdleMs\":null}],\"dropped\":4}\n");
    EXPECT_EQ(relay.askedAt, now);

    relay.t.players.clear();
    relay.t.lobby = {};
    relay.t.gameSilent = false;
    EXPECT_EQ(encodeRelay(app, now),
              "{\"live\":true,\"seconds\":3723," + noLine + ",\"gameSilent\":false,\"players\":[],\"dropped\":4}\n");
}
