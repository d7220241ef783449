#pragma once
// One lobby session: from an accepted start to the room's end. It touches the
// shared state only under the app lock and only while its generation is
// current, so a superseded session winds down without a trace.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "async/cancel.hpp"
#include "dial/dial.hpp"
#include "host/app.hpp"
#include "host/game_port.hpp"
#include "link/frame.hpp"
#include "link/records.hpp"
#include "platform/platform.hpp"
#include "room/pump.hpp"
#include "ws/connection.hpp"
#include "ws/liveness.hpp"

namespace kestrune::room {

// The largest lobby message: a relay frame, a player number and the largest
// datagram.
inline constexpr std::size_t maxLobbyMessage = link::maxFrame;
inline constexpr std::chrono::seconds connectTimeout{12};
// The lobby connection's keepalive: a path that answers nothing (a sleeping
// laptop, a NAT that dropped its mapping) ends the relay within
// idle + interval * count = 55 s, since the host sends nothing of its own
// while nobody plays.
inline constexpr int lobbyKeepAliveIdleSeconds = 30;
inline constexpr int lobbyKeepAliveIntervalSeconds = 5;
inline constexpr int lobbyKeepAliveProbes = 5;
// Keepalive sees only the first hop: a local proxy or accelerator answers it
// for a lobby that is long gone. Only the lobby answers a ping, so a live
// room that has read nothing for 20 s pings, and ends when 25 s more pass
// without a byte: at most 50 s from the silence to the idle page. The lobby
// pings us too, so a live lobby never trips it.
inline constexpr std::chrono::seconds lobbySilenceBeforePing{20};
inline constexpr std::chrono::seconds lobbyPingAnswerTime{25};
// While a room is live, a ping of our own goes out this often whatever the
// traffic, for the round trip the page shows; the silence rule above counts
// these pings as its own.
inline constexpr std::chrono::seconds lobbyPingEvery{5};

// Switches the lobby keepalive on for a connected socket (its native handle)
// and says how it was set; the self-check reports it.
[[nodiscard]] platform::KeepAliveOutcome keepLobbyAlive(std::uintptr_t nativeHandle);

inline constexpr std::string_view endTextDefault = "无法连接大厅，请确认网络正常后重试。";
inline constexpr std::string_view endTextTooFast = "操作太快，请等待几秒后重试。";
inline constexpr std::string_view endTextLive = "与大厅的连接已断开或已达 6 小时时限，请重新发布。";
// A proxy of the user's settings answered the tunnel's request and refused it
// (a proxy that wants a login, or a network that blocks the lobby): its own
// text, since retrying, or another network, will not help, and the dial
// tried no entry after it.
inline constexpr std::string_view endTextProxyRefused = "代理服务器拒绝了到大厅的连接，请检查代理设置或联系网络管理员。";


// Seams for tests; the program uses the defaults.
struct SessionOptions {
    std::string url;                                  // empty: lobbyURL
    std::chrono::steady_clock::duration connectTimeout = room::connectTimeout;
    ws::RandomSource random = nullptr;                // null: the platform's source
    std::uint16_t gamePort = host::gamePort;
    PumpOptions pump;
    ws::LivenessLimits liveness{lobbySilenceBeforePing, lobbyPingAnswerTime, lobbyPingEvery};
    // Dials the lobby; empty: dial::dial. Lets a test hand the session a
    // connection over any byte stream.
    std::function<boost::asio::awaitable<dial::DialResult>(std::string_view url, std::stop_token, ws::RandomSource)> dial;
};

// Accepts a start of a cleaned record: a new sessionContext under root whose
// cancel function goes to app.cancel, Busy set, Error emptied, generation
// advanced, and run started on ex. run is posted, so none of it runs before
// the caller has released the lock. If starting fails (it throws), the state
// is left as it was. Returns the session's generation.
// REQUIRES: the app lock is held, and no session is current.
std::int64_t startSession(host::App& app, const boost::asio::any_io_executor& ex, const std::stop_token& root,
                          link::Create record, SessionOptions options = {}) REQUIRES(app.mu);

// Runs the session to its end; finish runs on every way out, exceptions
// included. record has been cleaned.
boost::asio::awaitable<void> run(host::App& app, std::shared_ptr<async::Context> sessionContext, std::int64_t generation,
                                 link::Create record, SessionOptions options = {});

// The session's last step: stop with endText if the session is still current.
// REQUIRES: the app lock is free.
void finish(host::App& app, std::int64_t generation, std::string_view endText) EXCLUDES(app.mu);

}  // namespace kestrune::room
