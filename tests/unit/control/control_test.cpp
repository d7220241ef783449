#include <gtest/gtest.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <deque>
#include <exception>
#include <optional>
#include <new>

#include "control/control.hpp"
#include "support/gated_table.hpp"

namespace asio = boost::asio;
using namespace kestrune::host;
using namespace kestrune::control;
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
kestrune::control::ControlEnv envFor(App& app, const kestrune::async::Context& root, asio::any_io_executor executor) {
    kestrune::control::ControlEnv env;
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
    kestrune::async::Context root;
    for (const std::string action : {"start", "exit"}) {
        App app;
        kestrune::control::ControlEnv env = envFor(app, root, RefusingExecutor{&io});
        env.portCheck = std::make_shared<GamePortCheck>(io.get_executor(), root.token(), game.local_endpoint().port());
        const std::string target = "/0123/" + action;
        const kestrune::control::HttpRequest request{
            .method = "POST",
            .target = target,
            .headers = {{"Host", "127.0.0.1:1"}, {"Origin", "http://127.0.0.1:1"}, {kestrune::control::markerHeader, kestrune::control::markerValue}},
            .body = R"({"name":"一起开黑","version":"2.98","hidden":false})",
        };
        std::exception_ptr fault;
        bool ended = false;
        asio::co_spawn(io, serveControl(env, request), [&](std::exception_ptr e, const kestrune::control::HttpReply&) {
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

asio::awaitable<void> serve(const kestrune::control::ControlEnv& env, kestrune::control::HttpRequest request, std::optional<kestrune::control::HttpReply>& reply) {
    reply = co_await serveControl(env, request);
}

}  // namespace

// While the game's port is read the app lock is free. A state poll may take
// the answer of a read that was already running; a start acts only on a read
// that began after it arrived, so a game that opened its room just before
// the click is seen.
TEST(ServeControl, TheLockIsFreeDuringTheReadAndAStartWaitsForAReadOfItsOwn) {
    asio::io_context io;
    kestrune::async::Context root;
    GatedTable table;
    App app;
    kestrune::control::ControlEnv env = envFor(app, root, io.get_executor());
    env.session.dial = [](std::string_view, std::stop_token, kestrune::ws::RandomSource)
        -> asio::awaitable<kestrune::dial::DialResult> {
        kestrune::dial::DialResult r;
        r.ec = asio::error::connection_refused;
        co_return r;
    };
    env.portCheck = std::make_shared<GamePortCheck>(io.get_executor(), root.token(), 1, table.read(), kestrune::test::untilTheGateOpens);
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
    std::optional<kestrune::control::HttpReply> state, relay, start;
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

namespace {

// The handler with a table whose reads the test lets end (GatedTable), a
// clock that moves only when the test says, and a lobby dial that waits
// until its session is stopped. Remembers the order of the replies.
struct Ordered {
    explicit Ordered(std::chrono::steady_clock::duration limit) : env(envFor(app, root, io.get_executor())) {
        env.session.dial = [](std::string_view, std::stop_token token, kestrune::ws::RandomSource)
            -> asio::awaitable<kestrune::dial::DialResult> {
            co_await kestrune::async::untilStopped(token);
            kestrune::dial::DialResult r;
            r.ec = asio::error::operation_aborted;
            co_return r;
        };
        env.portCheck = std::make_shared<GamePortCheck>(
            io.get_executor(), root.token(), 1, table.read(),
            PortReadOptions{.limit = limit, .recent = recentAnswer, .now = [this] { return now; }});
    }
    ~Ordered() {
        root.cancel();
        io.restart();
        io.run();
        table.drain();
    }

    // Posts action; its reply lands in replies[i], i being the returned index.
    std::size_t post(const std::string& action) {
        targets.push_back("/0123/" + action);
        replies.emplace_back();
        const std::size_t i = replies.size() - 1;
        // The handler keeps a reference to its request: it lives here.
        requests.push_back(HttpRequest{
            .method = "POST",
            .target = targets.back(),
            .headers = {{"Host", "127.0.0.1:1"}, {"Origin", "http://127.0.0.1:1"}, {markerHeader, markerValue}},
            .body = R"({"name":"一起开黑","version":"2.98","hidden":false})",
        });
        asio::co_spawn(io, serveControl(env, requests.back()), [this, i](std::exception_ptr e, kestrune::control::HttpReply r) {
            if (!e) replies[i] = std::move(r);
            order.push_back(i);
        });
        io.restart();
        io.poll();
        return i;
    }
    bool answered(std::size_t i) const { return replies[i].has_value(); }
    // A first poll, whose read the test lets end: it shows the port free.
    bool firstPollSeesTheGameAway() {
        const std::size_t first = post("state");
        table.opened = 1;
        return runUntil(io, [&] { return answered(first); }) && body(first).find(R"("game":false)") != std::string::npos;
    }
    std::string body(std::size_t i) const { return replies[i] ? replies[i]->body : "(no reply)"; }

    asio::io_context io;
    kestrune::async::Context root;
    GatedTable table;
    App app;
    std::chrono::steady_clock::time_point now{};
    kestrune::control::ControlEnv env;
    std::deque<std::string> targets;
    std::deque<kestrune::control::HttpRequest> requests;
    std::deque<std::optional<HttpReply>> replies;
    std::vector<std::size_t> order;
};

bool has(const std::string& body, std::string_view part) { return body.find(part) != std::string::npos; }

}  // namespace

// Admitted actions act in the order they arrived, each reply showing the
// state right after its own action: an "exit" and a poll sent after a start
// wait for it, though they could take an answer that is there already, and
// the start acts only on a read of its own.
TEST(ServeControl, ActionsActInTheOrderTheyArrived) {
    Ordered t(std::chrono::seconds(20));
    t.table.held = true;
    const std::size_t first = t.post("state");
    t.table.opened = 1;
    ASSERT_TRUE(runUntil(t.io, [&] { return t.answered(first); }));

    const std::size_t start = t.post("start");
    const std::size_t exit = t.post("exit");
    const std::size_t state = t.post("state");
    ASSERT_TRUE(runUntil(t.io, [&] { return t.table.begun == 2; }));  // the start's own read
    t.io.restart();
    t.io.run_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(t.answered(exit)) << "exit acted before the start that came first: " << t.body(exit);
    EXPECT_FALSE(t.answered(state)) << t.body(state);
    t.table.opened = 2;
    ASSERT_TRUE(runUntil(t.io, [&] { return t.answered(start) && t.answered(exit) && t.answered(state); }));
    EXPECT_EQ(t.order, (std::vector<std::size_t>{first, start, exit, state}));
    EXPECT_TRUE(has(t.body(start), R"("busy":true)")) << t.body(start);
    EXPECT_TRUE(has(t.body(exit), R"("busy":false)")) << t.body(exit);
    EXPECT_TRUE(has(t.body(state), R"("busy":false)")) << t.body(state);
    AppLock lock(t.app);
    EXPECT_EQ(t.app.generation, 2);  // one session, started and stopped
    EXPECT_FALSE(t.app.cancel);
}

// A poll takes the newest answer while it is younger than one poll period,
// and is answered while the next read runs; an older answer is not taken.
// Whatever answer an action took, it stores the newest there is at its turn.
TEST(ServeControl, APollTakesARecentAnswerAndDoesNotWaitForTheTable) {
    Ordered t(std::chrono::seconds(20));
    ASSERT_TRUE(t.firstPollSeesTheGameAway());

    t.table.held = true;  // the game opens its room
    t.now += recentAnswer - std::chrono::milliseconds(1);
    const std::size_t poll = t.post("state");
    ASSERT_TRUE(runUntil(t.io, [&] { return t.answered(poll); }));
    EXPECT_TRUE(has(t.body(poll), R"("game":false)")) << t.body(poll);  // the recent answer
    ASSERT_TRUE(runUntil(t.io, [&] { return t.table.begun == 2; }));  // and the next read began
    EXPECT_EQ(t.table.ended, 1);
    const std::size_t relay = t.post("relay");
    ASSERT_TRUE(runUntil(t.io, [&] { return t.answered(relay); }));

    t.now += std::chrono::milliseconds(1);  // one poll period since the answer came
    const std::size_t stale = t.post("state");
    t.io.restart();
    t.io.run_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(t.answered(stale)) << t.body(stale);  // it waits for the running read
    t.table.opened = 2;
    ASSERT_TRUE(runUntil(t.io, [&] { return t.answered(stale); }));
    EXPECT_TRUE(has(t.body(stale), R"("game":true)")) << t.body(stale);
    // A recent answer taken while a read runs starts no read beside it.
    t.io.restart();
    t.io.run_for(std::chrono::milliseconds(50));
    EXPECT_EQ(t.table.begun, 2);
}

// A poll that took a recent answer and acts right behind a start shows the
// start's newer answer, not its own older one.
TEST(ServeControl, APollRightBehindAStartShowsTheNewerAnswer) {
    Ordered t(std::chrono::seconds(20));
    ASSERT_TRUE(t.firstPollSeesTheGameAway());
    t.table.held = true;  // the game opens its room
    const std::size_t start = t.post("start");
    ASSERT_TRUE(runUntil(t.io, [&] { return t.table.begun == 2; }));
    const std::size_t poll = t.post("state");  // takes the recent answer, "free"
    t.table.opened = 2;
    ASSERT_TRUE(runUntil(t.io, [&] { return t.answered(start) && t.answered(poll); }));
    EXPECT_TRUE(has(t.body(start), R"("game":true,"busy":true)")) << t.body(start);
    EXPECT_TRUE(has(t.body(poll), R"("game":true,"busy":true)")) << t.body(poll);
}

// The limit is each ask's, from the moment it is made: a start that arrives
// during a slow read and waits for the next one is answered within the
// limit of its arrival (as taken), though each read ends just inside its
// own limit. The flag it showed does not step back at the next poll; it
// changes only with the read's own answer.
TEST(ServeControl, EachAskIsAnsweredWithinTheLimitOfItsArrival) {
    constexpr auto limit = std::chrono::milliseconds(600);
    Ordered t(limit);
    const auto run = [&](std::chrono::steady_clock::time_point until) {
        while (std::chrono::steady_clock::now() < until) {
            t.io.restart();
            t.io.run_for(std::chrono::milliseconds(2));
        }
    };
    const auto t0 = std::chrono::steady_clock::now();
    const std::size_t first = t.post("state");
    ASSERT_TRUE(runUntil(t.io, [&] { return t.table.begun == 1; }));
    run(t0 + std::chrono::milliseconds(50));
    const auto asked = std::chrono::steady_clock::now();
    const std::size_t start = t.post("start");
    run(t0 + limit - std::chrono::milliseconds(50));
    t.table.opened = 1;  // the first read ends just inside its limit; the start's read begins
    ASSERT_TRUE(runUntil(t.io, [&] { return t.answered(start); }));
    const auto waited = std::chrono::steady_clock::now() - asked;
    // A limit armed when the start's own read began would answer after
    // about 2 limits (1150 ms).
    EXPECT_LT(waited, limit + std::chrono::milliseconds(350))
        << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms";
    EXPECT_TRUE(has(t.body(first), R"("game":false)")) << t.body(first);
    EXPECT_TRUE(has(t.body(start), R"("game":true,"busy":true)")) << t.body(start);
    EXPECT_EQ(t.table.ended, 1);  // the start's read is still running

    const std::size_t poll = t.post("state");  // the first read's answer is recent
    ASSERT_TRUE(runUntil(t.io, [&] { return t.answered(poll); }));
    EXPECT_TRUE(has(t.body(poll), R"("game":true)")) << "stepped back: " << t.body(poll);
    t.table.opened = 2;  // the start's read ends, in time: the port is free
    ASSERT_TRUE(runUntil(t.io, [&] { return t.table.ended == 2; }));
    t.io.restart();
    t.io.run_for(std::chrono::milliseconds(20));
    const std::size_t later = t.post("state");
    ASSERT_TRUE(runUntil(t.io, [&] { return t.answered(later); }));
    EXPECT_TRUE(has(t.body(later), R"("game":false)")) << t.body(later);
    // The read that poll began has its thread running before the table goes.
    ASSERT_TRUE(runUntil(t.io, [&] { return t.table.begun == 3; }));
}

// A stop of the root at shutdown ends the waits for the port, and the
// actions still act in the order they arrived.
TEST(ServeControl, TheOrderHoldsAtShutdown) {
    Ordered t(std::chrono::seconds(20));
    const std::size_t first = t.post("state");
    ASSERT_TRUE(runUntil(t.io, [&] { return t.table.begun == 1; }));
    const std::size_t start = t.post("start");
    const std::size_t stop = t.post("stop");
    const std::size_t state = t.post("state");
    const std::size_t exit = t.post("exit");
    t.root.cancel();
    ASSERT_TRUE(runUntil(t.io, [&] { return t.order.size() == 5; }));
    EXPECT_EQ(t.order, (std::vector<std::size_t>{first, start, stop, state, exit}));
}

// A read that does not return is given portReadLimit: then the port reads
// as taken and the reply goes out. The stalled read keeps the table to
// itself: the asks that follow are answered at once as taken, and no second
// thread is started beside it. Its late answer changes nothing; once it has
// returned, the next ask reads the table again.
TEST(ServeControl, AStalledReadIsAnsweredAsTakenWithinTheLimit) {
    Ordered t(portReadLimit);
    t.table.held = false;  // the port is free, but the read will not say so in time
    const std::size_t first = t.post("state");
    ASSERT_TRUE(runUntil(t.io, [&] { return t.answered(first); }));
    EXPECT_EQ(t.table.ended, 0);
    EXPECT_TRUE(has(t.body(first), R"("game":true)")) << t.body(first);

    const std::size_t start = t.post("start");
    const std::size_t poll = t.post("state");
    ASSERT_TRUE(runUntil(t.io, [&] { return t.answered(start) && t.answered(poll); }));
    EXPECT_TRUE(has(t.body(start), R"("busy":true)")) << t.body(start);
    EXPECT_EQ(t.table.begun, 1) << "a second thread beside the stalled read";
    const std::size_t exit = t.post("exit");
    ASSERT_TRUE(runUntil(t.io, [&] { return t.answered(exit); }));
    EXPECT_EQ(t.order, (std::vector<std::size_t>{first, start, poll, exit}));

    t.table.opened = 1;  // the stalled read returns at last, saying "free"
    ASSERT_TRUE(runUntil(t.io, [&] { return t.table.ended == 1; }));
    t.io.restart();
    t.io.run_for(std::chrono::milliseconds(20));
    const std::size_t after = t.post("state");
    ASSERT_TRUE(runUntil(t.io, [&] { return t.table.begun == 2; }));
    EXPECT_FALSE(t.answered(after)) << "took the late answer: " << t.body(after);
    t.table.opened = 2;
    ASSERT_TRUE(runUntil(t.io, [&] { return t.answered(after); }));
    EXPECT_TRUE(has(t.body(after), R"("game":false)")) << t.body(after);
}
