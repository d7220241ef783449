#pragma once
// The control endpoint's one handler: the access checks and the actions.
// Every reply carries the four security headers. Admitted actions act one at
// a time in the order they arrived (ActionQueue). An action first learns the
// game's port (GamePortCheck, with no lock held, for at most portReadLimit),
// then holds the app lock from storing that answer to the encoded state;
// nothing in between waits.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "control/action_queue.hpp"
#include "control/http_message.hpp"
#include "host/app.hpp"
#include "host/game_port.hpp"
#include "room/session.hpp"

namespace kestrune::control {

inline constexpr std::string_view markerHeader = "X-Kestrune";
inline constexpr std::string_view markerValue = "1";
inline constexpr std::size_t maxStartBody = 1024;
inline constexpr std::chrono::milliseconds exitDelay{300};
inline constexpr std::string_view badRecordText = "房名请用中文、字母、数字或短横线，版本请填如 2.98。";
inline constexpr std::string_view portFreeText = "还未检测到游戏端口。请先在 F10 里用默认端口 24650 创建房间。";

// What serveControl needs from start-up; fixed for the life of the process.
struct ControlEnv {
    std::string listenerAddress;  // "127.0.0.1:PORT"
    std::string controlPath;
    std::string baseURL;
    host::App* app = nullptr;
    std::stop_token root;
    std::function<void()> cancelRoot;
    boost::asio::any_io_executor executor;  // where sessions and the exit timer run
    std::string_view page;
    room::SessionOptions session;                 // seams for tests; defaults in the program
    // The game's port, shared with the watchdog so that their reads meet.
    std::shared_ptr<host::GamePortCheck> portCheck;
    // The admitted actions in their order of arrival.
    std::shared_ptr<ActionQueue> actions = std::make_shared<ActionQueue>();
};

// The handler of every request: the page, and the actions "start", "stop",
// "exit" and "state" (each answered with the state) and "relay" (answered
// with the live room's traffic). A start reads the body's first maxStartBody
// bytes, which the server must keep. Actions act in the order they were
// admitted, each after the one before it. A start acts on the port as it is
// after the request arrived (a table read that began after it); the other
// actions take the newest answer while it is younger than recentAnswer, and
// otherwise the read that is running or a new one. Each stores the newest
// answer there is when its turn comes. Each ask is promised portReadLimit
// from the moment it is made: an ask still without an answer then (its read
// slow, or queued behind a slow one) reads the port as "taken", as during a
// stall, and acts at its turn; so no reply waits for the port longer than
// that after its request was admitted, beyond the actions ahead of it,
// which were admitted earlier and are bound the same way.
boost::asio::awaitable<HttpReply> serveControl(const ControlEnv& env, const HttpRequest& request);

// The refusal of a request whose header is too large: 431, with the
// security headers.
HttpReply headerTooLarge();

// The request target's path, percent-decoded, without the query; nullopt for
// a malformed escape.
std::optional<std::string> decodedPath(std::string_view target);

}  // namespace kestrune::control
