#include <gtest/gtest.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <new>

#include "host/control.hpp"

namespace asio = boost::asio;
using namespace kestrune::host;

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
        ControlEnv env;
        env.listenerAddress = "127.0.0.1:1";
        env.controlPath = "/0123/";
        env.baseURL = "http://127.0.0.1:1";
        env.app = &app;
        env.root = root.token();
        env.cancelRoot = [] {};
        env.executor = RefusingExecutor{&io};
        env.gamePort = game.local_endpoint().port();
        const std::string target = "/0123/" + action;
        const HttpRequest request{
            .method = "POST",
            .target = target,
            .headers = {{"Host", "127.0.0.1:1"}, {"Origin", "http://127.0.0.1:1"}, {markerHeader, markerValue}},
            .body = R"({"name":"一起开黑","version":"2.98","hidden":false})",
        };
        EXPECT_ANY_THROW(serveControl(env, request)) << action;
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
