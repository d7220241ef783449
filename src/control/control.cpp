#include "control/control.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "host/game_port.hpp"
#include "host/task.hpp"
#include "link/json_read.hpp"
#include "ws/url.hpp"

namespace kestrune::control {

namespace asio = boost::asio;

namespace {

constexpr std::string_view notFoundText = "404 page not found";
constexpr std::string_view forbiddenText = "forbidden";

HttpReply withSecurityHeaders() {
    HttpReply r;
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

HttpReply refuse(int status, std::string_view text) {
    HttpReply r = withSecurityHeaders();
    r.status = status;
    r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    r.headers.emplace_back("X-Content-Type-Options", "nosniff");
    r.body = std::string(text) + "\n";
    return r;
}


void startAction(host::App& app, const ControlEnv& env, const HttpRequest& request) REQUIRES(app.mu) {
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
    room::SessionOptions options = env.session;
    // The relay shows its counts through app for the "relay" action.
    options.pump.app = &app;
    startSession(app, env.executor, env.root, std::move(record), std::move(options));
}

void exitAction(host::App& app, const ControlEnv& env) REQUIRES(app.mu) {
    host::startTask(env.executor, [](std::function<void()> cancelRoot) -> asio::awaitable<void> {
        // The shutdown follows on every way out, even if the wait fails.
        struct CancelOnExit {
            std::function<void()>& f;
            ~CancelOnExit() { f(); }
        } cancelOnExit{cancelRoot};
        asio::steady_timer delay(co_await asio::this_coro::executor, exitDelay);
        boost::system::error_code ignored;
        co_await delay.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }(env.cancelRoot));
    app.stop("");
}

// The reply to a request that the checks did not admit as an action, or
// nullopt for an action.
std::optional<HttpReply> notAnAction(const ControlEnv& env, const HttpRequest& request,
                                     const std::optional<std::string>& path) {
    if (request.header("Host") != env.listenerAddress) return refuse(404, notFoundText);
    if (!path || !path->starts_with(env.controlPath)) return refuse(404, notFoundText);

    if (*path == env.controlPath && request.method == "GET") {
        HttpReply r = withSecurityHeaders();
        r.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
        r.body = std::string(env.page);
        return r;
    }
    if (request.method != "POST" || request.header("Origin") != env.baseURL ||
        request.header(markerHeader) != markerValue) {
        return refuse(403, forbiddenText);
    }
    return std::nullopt;
}

// An admitted action, under one hold of the app lock: the port's answer
// stored, the action, the reply encoded.
HttpReply act(const ControlEnv& env, const HttpRequest& request, std::string_view action,
              const host::PortAnswer& portAnswer) {
    host::App& app = *env.app;
    host::AppLock lock(app);
    app.uiState.Game = env.portCheck->decide(portAnswer);
    if (action == "start") {
        startAction(app, env, request);
    } else if (action == "stop") {
        app.stop("");
    } else if (action == "exit") {
        exitAction(app, env);
    } else if (action != "state" && action != "relay") {
        return refuse(404, notFoundText);
    }
    HttpReply r = withSecurityHeaders();
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = action == "relay" ? encodeRelay(app, std::chrono::steady_clock::now()) : encodeState(app);
    return r;
}

}  // namespace

HttpReply headerTooLarge() { return refuse(431, "431 Request Header Fields Too Large"); }

std::optional<std::string> decodedPath(std::string_view target) {
    return ws::percentDecode(target.substr(0, target.find('?')));
}

asio::awaitable<HttpReply> serveControl(const ControlEnv& env, const HttpRequest& request) {
    const std::optional<std::string> path = decodedPath(request.target);
    if (auto refused = notAnAction(env, request, path)) co_return std::move(*refused);
    const std::string_view action = std::string_view(*path).substr(env.controlPath.size());
    // Admitted: the action takes its place in line now, and learns the port
    // while the actions ahead of it act. Every admitted action learns the
    // port, unrecognised ones too, with the lock free. A start wants the port
    // as it is now; any other action takes a recent answer, so that a poll
    // does not wait for the table.
    ActionQueue::Place place = env.actions->enter();
    const host::PortAnswer portAnswer =
        co_await env.portCheck->read(action == "start" ? host::Fresh::afterAsking : host::Fresh::recent);
    co_await place.turn();
    co_return act(env, request, action, portAnswer);
}

}  // namespace kestrune::control
