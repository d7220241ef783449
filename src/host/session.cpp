/*
 * Carries one session through dialing, sending the announcement, reading the reply, showing the
 * room in the app state and relaying until pump returns. The steps run in an inner coroutine that
 * may return early at any stage, after which the outer one closes the connection and ends the
 * session. endText is shared by both and always holds the message for the stage reached so far.
 */
#include "host/session.hpp"

#include <boost/asio/this_coro.hpp>

#include "host/build_config.hpp"
#include "link/json_read.hpp"
#include "link/json_write.hpp"
#include "platform/platform.hpp"
#include "ws/dial.hpp"

namespace kestrune::host {

namespace asio = boost::asio;
using boost::system::error_code;

void finish(App& app, std::int64_t generation, std::string_view endText) {
    app.Lock();
    // The comparison and the stop share one hold of the lock; a stale generation changes nothing.
    if (app.generation == generation) app.stop(endText);
    app.Unlock();
}

asio::awaitable<void> run(App& app, std::shared_ptr<Context> sessionContext, std::int64_t generation,
                          link::Create record, SessionOptions options) {
    const link::Create create = std::move(record);
    std::string endText(endTextDefault);
    const std::string url = options.url.empty() ? std::string(lobbyURL) : options.url;
    const ws::RandomSource random = options.random ? options.random : &platform::secureRandom;

    // One deadline spans the dial, the write and the reply together, not each of them separately.
    Deadline connect(co_await asio::this_coro::executor, sessionContext->token(), options.connectTimeout);
    std::shared_ptr<ws::Connection> conn;
    // The steps up to the relay; every way out of them runs the closing steps below.
    auto steps = [&]() -> asio::awaitable<void> {
        // Not a conditional expression: GCC 12 miscompiles co_await inside one.
        ws::DialResult dialed;
        if (options.dial) {
            dialed = co_await options.dial(url, connect.token(), random);
        } else {
            dialed = co_await ws::dial(url, connect.token(), random);
        }
        if (dialed.ec) {
            // Other dial failures keep the default text.
            if (dialed.status == statusTooManyRequests) endText = endTextTooFast;
            co_return;
        }
        conn = std::move(dialed.connection);
        // Set before the first read, so the limit covers the welcome too.
        conn->setReadLimit(maxLobbyMessage);

        error_code ec;
        const std::string json = link::encodeCreate(create);
        co_await conn->write(connect.token(), ws::MessageType::text, std::as_bytes(std::span(json)), ec);
        if (ec) co_return;

        const ws::Message m = co_await conn->read(connect.token(), ec);
        if (ec) co_return;
        link::Welcome welcome;
        if (!link::decodeWelcome({reinterpret_cast<const char*>(m.data.data()), m.data.size()}, welcome)) {
            // This close gets the session's token, not the connect deadline's.
            co_await conn->close(closeInvalidPayload, closeReasonBadJson, sessionContext->token());
            co_return;
        }
        if (!welcome.Error.empty()) {
            endText = welcome.Error;
            co_return;
        }
        connect.release();

        app.Lock();
        // The session may have been superseded during an await above. No co_await stands between
        // Lock and Unlock, so the coroutine never suspends while holding the lock.
        if (app.generation != generation) {
            app.Unlock();
            co_return;
        }
        app.uiState.Active = std::make_shared<const link::Room>(std::move(welcome.room));
        app.uiState.Busy = false;
        app.Unlock();

        // Set before the relay starts, since from here on an end means a lost or expired room, not
        // a failed connect.
        endText = endTextLive;
        co_await pump(sessionContext->token(), conn, options.gamePort, options.pump);
    };
    co_await steps();

    // conn is still null when the dial failed.
    if (conn) conn->closeNow();
    connect.release();
    finish(app, generation, endText);
}

}  // namespace kestrune::host
