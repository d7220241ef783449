#include <gtest/gtest.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <exception>
#include <optional>
#include <new>

#include "control/control.hpp"
#include "support/gated_table.hpp"

namespace asio = boost::asio;
using namespace kestrune::host;
using kestrune::test::GatedTable;
using kestrune::test::runUntil;

namespace {

// An executor whose queue refuses every task, as a full memory would.
struct RefusingExecutor {
    asio::execution_context* context;
    asio::execution_context& query(asio::execution::context_t) const noexcept { return *context; }
    static constexpr auto query(asio::execution::blocking_t) noexcept { return asio::execution::blocking.never; }
    RefusingExecutor require(asio::execution::blocking_t::never_t) const noexcept { return *this; }
    template <class F>
    void execute(F&&) const {
        throw std::bad_alloc();
    }
    bool operator==(const RefusingExecutor&) const noexcept = default;
};

// The handler's surroundings for app at the fixed address 127.0.0.1:1 and
// the control path "/0123/".
ControlEnv envFor(App& app, const kestrune::Context& root, asio::any_io_executor executor) {
    ControlEnv env;
    env.listenerAddress = "127.0.0.1:1";
    env.controlPath = "/0123/";
    env.baseURL = "http://127.0.0.1:1";
    env.app = &app;
    env.root = root.token();
    env.cancelRoot = [] {};
    env.executor = std::move(executor);
    return env;
}

}  // namespace

// A fault while an action holds the app lock (here: a task that cannot be
// queued) releases the lock and leaves the state as it was, so no start is
// left "busy" for ever.
TEST(ServeControl, AFaultUnderTheLockReleasesItAndChangesNothing) {
    asio::io_context io;
    asio::ip::udp::socket game(io, {asio::ip::address_v4::loopback(), 0});  // the game's port is taken
    kestrune::Context root;
    for (const std::string action : {"start", "exit"}) {
        App app;
        ControlEnv env = envFor(app, root, RefusingExecutor{&io});
        env.portCheck = std::make_shared<GamePortCheck>(io.get_executor(), root.token(), game.local_endpoint().port());
        const std::string target = "/0123/" + action;
        const HttpRequest request{
            .method = "POST",
            .target = target,
            .headers = {{"Host", "127.0.0.1:1"}, {"Origin", "http://127.0.0.1:1"}, {markerHeader, markerValue}},
            .body = R"({"name":"一起开黑","version":"2.98","hidden":false})",
        };
        std::exception_ptr fault;
        bool ended = false;
        asio::co_spawn(io, serveControl(env, request), [&](std::exception_ptr e, const HttpReply&) {
            fault = e;
            ended = true;
        });
        io.restart();
        io.run();
        ASSERT_TRUE(ended) << action;
        EXPECT_TRUE(fault) << action;
        if (!app.mu.try_lock()) {
            ADD_FAILURE() << action << ": the lock was left held";
            continue;
        }
        EXPECT_FALSE(app.uiState.Busy) << action;
        EXPECT_FALSE(app.cancel) << action;
        EXPECT_EQ(app.generation, 0) << action;
        app.mu.unlock();
    }
}

namespace {

asio::awaitable<void> serve(const ControlEnv& env, HttpRequest request, std::optional<HttpReply>& reply) {
    reply = co_await serveControl(env, request);
}

}  // namespace

// While the game's port is read the app lock is free. A state poll may take
// the answer of a read that was already running; a start acts only on a read
// that began after it arrived, so a game that opened its room just before
// the click is seen.
TEST(ServeControl, TheLockIsFreeDuringTheReadAndAStartWaitsForAReadOfItsOwn) {
    asio::io_context io;
    kestrune::Context root;
    GatedTable table;
    App app;
    ControlEnv env = envFor(app, root, io.get_executor());
    env.session.dial = [](std::string_view, std::stop_token, kestrune::ws::RandomSource)
        -> asio::awaitable<kestrune::ws::DialResult> {
        kestrune::ws::DialResult r;
        r.ec = asio::error::connection_refused;
        co_return r;
    };
    env.portCheck = std::make_shared<GamePortCheck>(io.get_executor(), root.token(), 1, table.read());
    // A request's fields are views: the targets outlive the requests.
    const std::string targets[] = {"/0123/state", "/0123/relay", "/0123/start"};
    const auto post = [](const std::string& target) {
        return HttpRequest{
            .method = "POST",
            .target = target,
            .headers = {{"Host", "127.0.0.1:1"}, {"Origin", "http://127.0.0.1:1"}, {markerHeader, markerValue}},
            .body = R"({"name":"一起开黑","version":"2.98","hidden":false})",
        };
    };
    std::optional<HttpReply> state, relay, start;
    asio::co_spawn(io, serve(env, post(targets[0]), state), asio::detached);
    ASSERT_TRUE(runUntil(io, [&] { return table.begun == 1; }));
    if (!app.mu.try_lock()) FAIL() << "the lock is held across the read";
    app.mu.unlock();
    table.held = true;  // the game opens its room, and the user clicks at once
    asio::co_spawn(io, serve(env, post(targets[1]), relay), asio::detached);
    asio::co_spawn(io, serve(env, post(targets[2]), start), asio::detached);
    table.opened = 1;
    // The relay poll is answered from the state poll's read, the start not.
    ASSERT_TRUE(runUntil(io, [&] { return state && relay && table.begun == 2; }));
    EXPECT_NE(state->body.find(R"("game":false)"), std::string::npos) << state->body;
    EXPECT_FALSE(start);
    table.opened = 2;
    ASSERT_TRUE(runUntil(io, [&] { return start.has_value(); }));
    EXPECT_NE(start->body.find(R"("game":true)"), std::string::npos) << start->body;
    EXPECT_NE(start->body.find(R"("busy":true)"), std::string::npos) << start->body;

    root.cancel();
    io.restart();
    io.run();
    table.drain();
}
