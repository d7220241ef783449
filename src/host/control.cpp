#include "host/control.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "host/game_port.hpp"
#include "link/json_read.hpp"

namespace kestrune::host {

namespace asio = boost::asio;

namespace {

constexpr std::string_view notFoundText = "404 page not found";
constexpr std::string_view forbiddenText = "forbidden";

ControlReply withSecurityHeaders() {
    ControlReply r;
    r.headers = {
        {"Cache-Control", "no-store"},
        {"Referrer-Policy", "no-referrer"},
        {"X-Frame-Options", "DENY"},
        {"Content-Security-Policy",
         "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; connect-src 'self'; "
         "frame-ancestors 'none'; base-uri 'none'"},
    };
    return r;
}

ControlReply refuse(int status, std::string_view text) {
    ControlReply r = withSecurityHeaders();
    r.status = status;
    r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    r.headers.emplace_back("X-Content-Type-Options", "nosniff");
    r.body = std::string(text) + "\n";
    return r;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// REQUIRES: the app lock is held.
void startAction(const ControlEnv& env, const ControlRequest& request) {
    App& app = *env.app;
    if (app.uiState.Active || app.uiState.Busy) return;
    link::Create record;
    const bool decoded = request.body && link::decodeCreate(*request.body, record);
    if (!decoded || !record.Clean()) {
        app.uiState.Error = std::string(badRecordText);
        return;
    }
    if (!app.uiState.Game) {
        app.uiState.Error = std::string(portFreeText);
        return;
    }
    auto sessionContext = std::make_shared<Context>(env.root);
    app.cancel = [source = sessionContext->source()]() mutable { source.request_stop(); };
    app.uiState.Busy = true;
    app.uiState.Error.clear();
    const std::int64_t generation = ++app.generation;
    // Posted, never dispatched: co_spawn would run the session inline up to
    // its first suspension, and a session that ends without one (its dial
    // fails at once, as it does once rootContext has stopped) takes the app
    // lock in finish while this request still holds it.
    asio::post(env.executor, [ex = env.executor, session = run(app, std::move(sessionContext), generation,
                                                                std::move(record), env.session)]() mutable {
        asio::co_spawn(ex, std::move(session), asio::detached);
    });
}

void exitAction(const ControlEnv& env) {
    env.app->stop("");
    asio::co_spawn(
        env.executor,
        [cancelRoot = env.cancelRoot]() -> asio::awaitable<void> {
            asio::steady_timer delay(co_await asio::this_coro::executor, exitDelay);
            boost::system::error_code ignored;
            co_await delay.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
            cancelRoot();
        },
        asio::detached);
}

}  // namespace

std::optional<std::string> decodedPath(std::string_view target) {
    target = target.substr(0, target.find('?'));
    std::string out;
    out.reserve(target.size());
    for (std::size_t i = 0; i < target.size(); ++i) {
        if (target[i] != '%') {
            out += target[i];
            continue;
        }
        if (i + 2 >= target.size()) return std::nullopt;
        const int hi = hexValue(target[i + 1]), lo = hexValue(target[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

ControlReply serveControl(const ControlEnv& env, const ControlRequest& request) {
    if (request.host != env.listenerAddress) return refuse(404, notFoundText);
    const std::optional<std::string> path = decodedPath(request.target);
    if (!path || !path->starts_with(env.controlPath)) return refuse(404, notFoundText);

    if (*path == env.controlPath && request.method == "GET") {
        ControlReply r = withSecurityHeaders();
        r.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
        r.body = std::string(env.page);
        return r;
    }
    if (request.method != "POST" || request.origin != env.baseURL || request.marker != markerValue) {
        return refuse(403, forbiddenText);
    }

    App& app = *env.app;
    app.Lock();
    app.uiState.Game = gameOpen(env.gamePort);
    const std::string_view action = std::string_view(*path).substr(env.controlPath.size());
    if (action == "start") {
        startAction(env, request);
    } else if (action == "stop") {
        app.stop("");
    } else if (action == "exit") {
        exitAction(env);
    } else if (action != "state") {
        app.Unlock();
        return refuse(404, notFoundText);
    }
    ControlReply r = withSecurityHeaders();
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = encodeState(app.uiState);
    app.Unlock();
    return r;
}

}  // namespace kestrune::host
