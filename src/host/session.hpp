#pragma once
// One lobby session: from an accepted start to the room's end. It touches the
// shared state only under the app lock and only while its generation is
// current, so a superseded session winds down without a trace.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "host/app.hpp"
#include "host/pump.hpp"
#include "link/records.hpp"
#include "ws/cancel.hpp"
#include "ws/connection.hpp"
#include "ws/dial.hpp"

namespace kestrune::host {

// The largest lobby message: a player number and the largest datagram.
inline constexpr std::size_t maxLobbyMessage = 2052;
inline constexpr std::chrono::seconds connectTimeout{12};

inline constexpr std::string_view endTextDefault = "无法连接大厅，请确认网络正常后重试。";
inline constexpr std::string_view endTextTooFast = "操作太快，请等待几秒后重试。";
inline constexpr std::string_view endTextLive = "与大厅的连接已断开或已达 6 小时时限，请重新发布。";

inline constexpr int statusTooManyRequests = 429;
inline constexpr std::uint16_t closeInvalidPayload = 1007;
inline constexpr std::string_view closeReasonBadJson = "failed to unmarshal JSON";

// Seams for tests; the program uses the defaults.
struct SessionOptions {
    std::string url;                                  // empty: lobbyURL
    std::chrono::steady_clock::duration connectTimeout = host::connectTimeout;
    ws::RandomSource random = nullptr;                // null: the platform's source
    std::uint16_t gamePort = host::gamePort;
    PumpOptions pump;
    // Dials the lobby; empty: ws::dial. Lets a test hand the session a
    // connection over any byte stream.
    std::function<boost::asio::awaitable<ws::DialResult>(std::string_view url, std::stop_token, ws::RandomSource)> dial;
};

// Runs the session to its end. record has been cleaned.
boost::asio::awaitable<void> run(App& app, std::shared_ptr<Context> sessionContext, std::int64_t generation,
                                 link::Create record, SessionOptions options = {});

// The session's last step: stop with endText if the session is still current.
void finish(App& app, std::int64_t generation, std::string_view endText);

}  // namespace kestrune::host
