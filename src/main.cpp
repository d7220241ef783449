// The host assistant's entry point: start-up, serving, and the shutdown.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "async/cancel.hpp"
#include "control/control.hpp"
#include "control/http_server.hpp"
#include "control/page.hpp"
#include "control/startup.hpp"
#include "host/app.hpp"
#include "host/detect.hpp"
#include "host/game_port.hpp"
#include "kestrune_version.h"
#include "platform/platform.hpp"
#include "selfcheck/self_check.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace kestrune;
using namespace kestrune::host;
using namespace kestrune::control;
using namespace kestrune::selfcheck;
using namespace kestrune::async;

namespace {

void print(std::string_view text) { platform::writeOutput(text); }

// The loopback listener, IPv4 only, on a port the system picks, kept from
// child processes.
boost::system::error_code openListener(tcp::acceptor& listener) {
    boost::system::error_code ec;
    listener.open(tcp::v4(), ec);
    if (!ec) platform::keepFromChildren(static_cast<std::uintptr_t>(listener.native_handle()));
    if (!ec) listener.bind({asio::ip::address_v4::loopback(), 0}, ec);
    if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
    return ec;
}

// rootContext and cancelRoot: the console interrupt cancels the root until
// cancelRoot first runs; from then on the interrupt is no longer watched and
// a further one ends the process at once. Calls after the first do nothing.
class Root {
public:
    explicit Root(asio::io_context& io) : interrupts_(io) {
        boost::system::error_code ignored;
        for (int sig : platform::interruptSignals()) interrupts_.add(sig, ignored);
        interrupts_.async_wait([this](const boost::system::error_code& e, int) {
            if (!e) cancel();
        });
    }
    std::stop_token token() const { return context_.token(); }
    void cancel() {
        if (context_.cancelled()) return;
        context_.cancel();
        boost::system::error_code ignored;
        interrupts_.cancel(ignored);
        interrupts_.clear(ignored);
    }

private:
    kestrune::async::Context context_;
    asio::signal_set interrupts_;
};

// Takes any room offline, closes the server at once and ends the process
// with status 0, without waiting for the tasks still running.
[[noreturn]] void shutdown(App& app, kestrune::control::HttpServer& server, tcp::acceptor& listener, Root& root) {
    {
        AppLock lock(app);
        app.stop("");
    }
    server.close();
    root.cancel();
    boost::system::error_code ignored;
    listener.close(ignored);
    std::fflush(stdout);
    std::_Exit(0);
}

// Runs the loop until it has no work; a fault that escapes a handler ends
// that task alone, and the loop goes on.
void runLoop(asio::io_context& io) {
    for (;;) {
        try {
            io.run();
            return;
        } catch (...) {
        }
    }
}

// The check of the game's port. Test builds only:
// KESTRUNE_TEST_PORT_READ_DELAY_MS=N makes every read of the port a slow
// one, as a slow table is: on a thread of its own, N milliseconds and then
// the port as the system says (where a bind settles it, a bind on a context
// of the thread's own; one read runs at a time, so no two binds overlap).
std::shared_ptr<GamePortCheck> portCheckFor(asio::io_context& io, Root& root) {
#ifdef KESTRUNE_TEST_HOOKS
    if (const auto delay = platform::environment("KESTRUNE_TEST_PORT_READ_DELAY_MS")) {
        const std::chrono::milliseconds wait(std::atoi(delay->c_str()));
        return std::make_shared<GamePortCheck>(io.get_executor(), root.token(), gamePort, [wait] {
            std::this_thread::sleep_for(wait);
            if (!platform::bindRefusesSharedPort()) return tableSaysHeld(gamePort);
            asio::io_context own;
            return gameOpen(own.get_executor(), gamePort);
        });
    }
#endif
    return std::make_shared<GamePortCheck>(io.get_executor(), root.token());
}

// The control endpoint's surroundings, and the watchdog started beside it.
// The two share one check of the game's port, so that a page poll and a
// tick that ask together share a read.
kestrune::control::ControlEnv controlEnv(asio::io_context& io, App& app, Root& root, unsigned short port, std::string controlPath) {
    const std::string listenerAddress = "127.0.0.1:" + std::to_string(port);
    const auto portCheck = portCheckFor(io, root);
    asio::co_spawn(io, watchGame(root.token(), app, {.check = portCheck}), asio::detached);
    return ControlEnv{
        .listenerAddress = listenerAddress,
        .controlPath = std::move(controlPath),
        .baseURL = "http://" + listenerAddress,
        .app = &app,
        .root = root.token(),
        .cancelRoot = [&root] { root.cancel(); },
        .executor = io.get_executor(),
        .page = controlPage,
        .session = {},
        .portCheck = portCheck,
    };
}

// kestrune-host --self-check: the report, then the process ends with its
// status, without waiting for what the checks left running.
[[noreturn]] void runSelfCheck() {
    const int status = selfCheck({.version = KESTRUNE_VERSION_FULL, .url = {}, .hold = SelfCheckOptions{}.hold});
    std::fflush(stdout);
    std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
    platform::prepareConsole();
    // Every other command line, whatever a shortcut or launcher passes,
    // starts the program as always.
    if (kestrune::selfcheck::wantsSelfCheck(argc, argv)) runSelfCheck();
    // Everything runs on this one thread, so the reactor needs no lock per
    // socket operation. The scheduler keeps its lock: name resolution
    // completes from Asio's own resolver thread.
    asio::io_context io(BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO);

    tcp::acceptor listener(io);
    if (const auto ec = openListener(listener)) {
        print("listen tcp4 127.0.0.1:0: " + ec.message() + "\n");
        return 0;
    }

    // The control token comes from the secure source and nothing weaker.
    std::array<std::byte, kestrune::control::controlTokenBytes> token;
    if (!platform::secureRandom(token)) {
        std::fputs("kestrune-host: the system's secure random source failed; cannot make a control address\n",
                   stderr);
        return 1;
    }
    App app(detect());
    Root root(io);
    const kestrune::control::ControlEnv env = controlEnv(io, app, root, listener.local_endpoint().port(), kestrune::control::makeControlPath(token));
    kestrune::control::HttpServer server(listener, {.handler = [&env](const kestrune::control::HttpRequest& r) { return serveControl(env, r); },
                                 .headerTooLarge = kestrune::control::headerTooLarge,
                                 .bodyLimit = kestrune::control::maxStartBody,
                                 .accept = {}});
    asio::co_spawn(io, runServer(server, env.cancelRoot), asio::detached);

    const std::string controlURL = env.baseURL + env.controlPath;
    print(std::string(kestrune::control::startupLine1) + "\n" + std::string(kestrune::control::startupLine2) + "\n" + controlURL + "\n");
    platform::openBrowser(controlURL);

    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            co_await kestrune::async::untilStopped(root.token());
            shutdown(app, server, listener, root);
        },
        asio::detached);
    runLoop(io);
    return 0;
}
