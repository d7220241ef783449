#include "room/session.hpp"

#include <boost/asio/this_coro.hpp>

#include "dial/dial.hpp"
#include "host/build_config.hpp"
#include "host/task.hpp"
#include "link/json_read.hpp"
#include "link/json_write.hpp"
#include "platform/platform.hpp"
#include "room/system_proxy.hpp"
#include "async/error.hpp"

namespace kestrune::room {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr int statusTooManyRequests = 429;
constexpr std::uint16_t closeInvalidPayload = 1007;
constexpr std::string_view closeReasonBadJson = "failed to unmarshal JSON";

// Runs a session's closing steps in order on every way out of run: the
// connection closed at once, the connect deadline released, then finish.
class ClosingSteps {
public:
    ClosingSteps(host::App& app, std::int64_t generation, const std::string& endText, async::Deadline& connect,
                 std::shared_ptr<ws::Connection>& conn)
        : app_(app), generation_(generation), endText_(endText), connect_(connect), conn_(conn) {}
    ~ClosingSteps() {
        if (conn_) conn_->closeNow();
        connect_.release();
        finish(app_, generation_, endText_);
    }
    ClosingSteps(const ClosingSteps&) = delete;
    ClosingSteps& operator=(const ClosingSteps&) = delete;

private:
    host::App& app_;
    std::int64_t generation_;
    const std::string& endText_;
    async::Deadline& connect_;
    std::shared_ptr<ws::Connection>& conn_;
};

// Cancels a context on every way out of a scope.
class CancelOnExit {
public:
    explicit CancelOnExit(async::Context& context) : context_(context) {}
    ~CancelOnExit() { context_.cancel(); }
    CancelOnExit(const CancelOnExit&) = delete;
    CancelOnExit& operator=(const CancelOnExit&) = delete;

private:
    async::Context& context_;
};

// The dial's connect hook. A system that took none of the values keeps the
// connection as it was, keepalive off (the platform turns it off again rather
// than leave the system's 2-hour default); a dead path then still ends the
// room through the lobby ping (watchLiveness), within the same minute. A
// system that took the values but not the bound on unacknowledged data (Wine
// refuses TCP_MAXRT) keeps what it took.
void lobbySocketHook(std::uintptr_t nativeHandle) { static_cast<void>(keepLobbyAlive(nativeHandle)); }

std::optional<std::chrono::milliseconds> millisOf(const std::optional<std::chrono::steady_clock::duration>& d) {
    if (!d) return std::nullopt;
    return std::chrono::round<std::chrono::milliseconds>(*d);
}

// The line to the lobby as the page sees it, counted from now: the room has
// just gone live, and the announcement and its answer are not the room's.
// Called only while the pump runs, which holds the connection.
std::function<host::LobbyLine(std::chrono::steady_clock::time_point)> lineSinceLive(
    const std::shared_ptr<ws::Connection>& conn, const std::shared_ptr<ws::RoundTrips>& line) {
    const ws::Connection::Traffic atLive = conn->traffic();
    return [conn = conn.get(), line, atLive](std::chrono::steady_clock::time_point now) {
        const ws::RoundTripFigures f = line->figures(now);
        const ws::Connection::Traffic t = conn->traffic();
        host::LobbyLine l;
        l.rtt = millisOf(f.latest);
        l.rttMedian = millisOf(f.median);
        l.rttMax = millisOf(f.highest);
        l.pingsSent = f.sent;
        l.pingsLost = f.lost;
        l.lostLastMinute = f.lostRecently;
        l.lostInRow = f.lostInRow;
        l.bytesUp = t.bytesWritten - atLive.bytesWritten;
        l.bytesDown = t.bytesRead - atLive.bytesRead;
        l.queuedBytes = t.queued.bytes;
        if (t.queued.oldest && now > *t.queued.oldest) {
            l.queued = std::chrono::floor<std::chrono::milliseconds>(now - *t.queued.oldest);
        }
        return l;
    };
}

}  // namespace

platform::KeepAliveOutcome keepLobbyAlive(std::uintptr_t nativeHandle) {
    return platform::keepAlive(nativeHandle, lobbyKeepAliveIdleSeconds, lobbyKeepAliveIntervalSeconds,
                               lobbyKeepAliveProbes);
}

std::int64_t startSession(host::App& app, const asio::any_io_executor& ex, const std::stop_token& root,
                          link::Create record, SessionOptions options) {
    // Everything that can fail comes first, so a failure leaves the state untouched.
    auto sessionContext = std::make_shared<async::Context>(root);
    std::function<void()> cancel = [source = sessionContext->source()]() mutable { source.request_stop(); };
    const std::int64_t generation = app.generation + 1;
    host::startTask(ex, run(app, std::move(sessionContext), generation, std::move(record), std::move(options)));
    app.cancel = std::move(cancel);
    app.uiState.Busy = true;
    app.uiState.Error.clear();
    app.generation = generation;
    return generation;
}

void finish(host::App& app, std::int64_t generation, std::string_view endText) {
    host::AppLock lock(app);
    if (app.generation == generation) app.stop(endText);
}

asio::awaitable<void> run(host::App& app, std::shared_ptr<async::Context> sessionContext, std::int64_t generation,
                          link::Create record, SessionOptions options) {
    std::string endText(endTextDefault);
    const auto ex = co_await asio::this_coro::executor;
    const auto connectUntil = std::chrono::steady_clock::now() + options.connectTimeout;
    async::Deadline connect(ex, sessionContext->token(), options.connectTimeout);
    std::shared_ptr<ws::Connection> conn;
    ClosingSteps closing(app, generation, endText, connect, conn);

    const link::Create create = std::move(record);
    const std::string url = options.url.empty() ? std::string(host::lobbyURL) : options.url;
    const ws::RandomSource random = options.random ? options.random : &platform::secureRandom;

    // Not a conditional expression: GCC 12 miscompiles co_await inside one.
    dial::DialResult dialed;
    if (options.dial) {
        dialed = co_await options.dial(url, connect.token(), random);
    } else {
        dialed = co_await dial::dial(url, connect.token(), random, &platform::keepFromChildren, &lobbySocketHook, nullptr,
                                   &systemProxy, {connectUntil});
    }
    if (dialed.ec) {
        if (dialed.status == statusTooManyRequests) endText = endTextTooFast;
        if (dialed.ec == async::Error::proxyRefused) endText = endTextProxyRefused;
        co_return;
    }
    conn = std::move(dialed.connection);
    conn->setReadLimit(maxLobbyMessage);

    error_code ec;
    const std::string json = link::encodeCreate(create);
    co_await conn->write(connect.token(), ws::MessageType::text, std::as_bytes(std::span(json)), ec);
    if (ec) co_return;

    const ws::Message m = co_await conn->read(connect.token(), ec);
    if (ec) co_return;
    link::Welcome welcome;
    if (!link::decodeWelcome({reinterpret_cast<const char*>(m.data.data()), m.data.size()}, welcome)) {
        // Still connecting: the close handshake, too, ends with the connect deadline.
        co_await conn->close(closeInvalidPayload, closeReasonBadJson, connect.token());
        co_return;
    }
    if (!welcome.Error.empty()) {
        endText = welcome.Error;
        co_return;
    }
    connect.release();

    {
        host::AppLock lock(app);
        if (app.generation != generation) co_return;
        app.uiState.Active = std::make_shared<const link::Room>(std::move(welcome.room));
        app.uiState.Busy = false;
    }

    endText = endTextLive;
    // The watch ends with the relay; closing the connection is how it ends the relay.
    async::Context liveness(sessionContext->token());
    const CancelOnExit stopWatching(liveness);
    auto line = std::make_shared<ws::RoundTrips>();
    host::startTask(ex, ws::watchLiveness(conn, liveness.token(), options.liveness, line));
    options.pump.lobbyLine = lineSinceLive(conn, line);
    co_await pump(sessionContext->token(), conn, options.gamePort, options.pump);
}

}  // namespace kestrune::room
