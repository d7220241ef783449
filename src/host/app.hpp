#pragma once
// The one record of state shared between tasks, and its one lock.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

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

// Invariants whenever the lock is free: Busy and Active are never set
// together; cancel is set exactly while a session is current (Busy or
// Active); generation never decreases.
class App {
public:
    void Lock() { mu_.lock(); }
    void Unlock() { mu_.unlock(); }

    // Ends any current session and returns to idle with text as the user's
    // message. Never waits for the session to end.
    // REQUIRES: the lock is held.
    void stop(std::string_view text);

    // REQUIRES: the lock is held (except before any task starts).
    UiState uiState;
    std::function<void()> cancel;
    std::int64_t generation = 0;

private:
    std::mutex mu_;
};

// The JSON form of the state: the five members in order, compact, and one
// line feed.
// REQUIRES: the lock of the App that owns s is held.
std::string encodeState(const UiState& s);

}  // namespace kestrune::host
