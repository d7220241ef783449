#pragma once
// The one record of state shared between tasks, and its one lock. The lock
// is taken only through AppLock; Clang's -Wthread-safety checks every access.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "host/relay_view.hpp"
#include "host/thread_safety.hpp"
#include "link/records.hpp"

namespace kestrune::host {

// What the control page sees.
struct UiState {
    std::string Version;                          // detected once at start-up
    std::shared_ptr<const link::Room> Active;     // the published room, or none
    std::string Error;                            // the last message for the user
    bool Game = false;                            // the game's port was taken at the last action
    bool Busy = false;                            // a session is connecting
};

// A plain, non-recursive lock that the analysis knows about.
class CAPABILITY("mutex") AppMutex {
public:
    void lock() ACQUIRE() { m_.lock(); }
    void unlock() RELEASE() { m_.unlock(); }
    bool try_lock() KESTRUNE_TSA(try_acquire_capability(true)) { return m_.try_lock(); }

private:
    std::mutex m_;
};

// Invariants whenever the lock is free: Busy and Active are never set
// together; cancel is set exactly while a session is current (Busy or
// Active); generation never decreases.
class App {
public:
    App() = default;
    // Version is fixed before any task starts and never changes.
    explicit App(std::string version) { uiState.Version = std::move(version); }
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // Ends any current session and returns to idle with text as the user's
    // message. Never waits for the session to end: cancel() runs the
    // session's stop callbacks synchronously, here, under the lock, so a stop
    // callback must never take the app lock.
    void stop(std::string_view text) REQUIRES(mu);

    AppMutex mu;
    UiState uiState GUARDED_BY(mu);
    std::function<void()> cancel GUARDED_BY(mu);
    std::int64_t generation GUARDED_BY(mu) = 0;
    // The live relay's counts while its pump runs, else null.
    const RelayView* relay GUARDED_BY(mu) = nullptr;

private:
    friend class AppLock;
    void Lock() ACQUIRE(mu) { mu.lock(); }
    void Unlock() RELEASE(mu) { mu.unlock(); }
};

// Holds the app lock for its lifetime, however that ends. Nothing that holds
// it may suspend, and no task started under it may run before it is gone.
class SCOPED_CAPABILITY AppLock {
public:
    explicit AppLock(App& app) ACQUIRE(app.mu) : app_(app) { app_.Lock(); }
    ~AppLock() RELEASE() { app_.Unlock(); }
    AppLock(const AppLock&) = delete;
    AppLock& operator=(const AppLock&) = delete;

private:
    App& app_;
};

// The JSON form of app's state: the five members in order, compact, and one
// line feed.
std::string encodeState(const App& app) REQUIRES(app.mu);

// The JSON form of the live room's traffic as of now: "live", "seconds",
// "lobby" (the line to the lobby: "rttMs", "rttMedianMs", "rttMaxMs",
// "pingsSent", "pingsLost", "lostLastMinute", "lostInRow", "bytesUp",
// "bytesDown", "queuedBytes", "queuedMs"), "gameSilent", "players" (each with
// "number", "order", "toGame", "fromGame", "bytesToGame", "bytesFromGame",
// "idleMs", "gameIdleMs") and "dropped", compact, and one line feed. A room
// that is not live reads as false, 0, a line of nulls and zeros, false, []
// and 0.
std::string encodeRelay(const App& app, std::chrono::steady_clock::time_point now) REQUIRES(app.mu);

}  // namespace kestrune::host
