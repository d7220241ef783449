/*
 * Tests the host's shared state without a loop or a network: what App::stop does to it, that
 * AppLock lets go of it, and the JSON that encodeState makes of it. The fields are set by hand and
 * read back directly. A test that touches uiState takes an AppLock first and holds it through stop
 * or encodeState and the checks after them.
 */
#include <gtest/gtest.h>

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
    // stop ends the session but keeps the version and the game flag.
    EXPECT_EQ(app.uiState.Version, "2.98");
    EXPECT_TRUE(app.uiState.Game);

    // Stop while idle still advances the counter and clears the message.
    app.stop("");
    // The first stop emptied app.cancel, so this one has nothing to call: the count stays at 1
    // while generation goes from 5 to 6.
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
    // try_lock, because with lock() a lock left held could hang the run instead of failing the
    // test.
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
    // Replaces the whole state, so the busy flag and the error set above do not carry over.
    s = UiState{"2.98", room, "", true, false};
    EXPECT_EQ(encodeState(app),
              "{\"version\":\"2.98\",\"active\":{\"name\":\"一起开黑\",\"version\":\"2.98\",\"hidden\":false,"
              "\"address\":\"\\u003c127.0.0.1:4000\\u003e\",\"created\":1765000000},\"error\":\"\","
              "\"game\":true,\"busy\":false}\n");
}
