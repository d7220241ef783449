// The host assistant's entry point: start-up, serving, and the shutdown.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/app.hpp"
#include "host/control.hpp"
#include "host/detect.hpp"
#include "host/game_port.hpp"
#include "host/http_server.hpp"
#include "host/page.hpp"
#include "host/startup.hpp"
#include "platform/platform.hpp"
#include "ws/cancel.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace kestrune;
using namespace kestrune::host;

namespace {

void print(std::string_view text) { platform::writeOutput(text); }

}  // namespace

int main() {
    platform::prepareConsole();
    asio::io_context io(1);

    // 1-2. The loopback listener, IPv4 only, on a port the system picks.
    tcp::acceptor listener(io);
    boost::system::error_code ec;
    listener.open(tcp::v4(), ec);
    if (!ec) listener.bind({asio::ip::address_v4::loopback(), 0}, ec);
    if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        print("listen tcp4 127.0.0.1:0: " + ec.message() + "\n");
        return 0;
    }

    // 3. The control token, from the secure source and nothing weaker.
    std::array<std::byte, controlTokenBytes> token;
    if (!platform::secureRandom(token)) {
        std::fputs("kestrune-host: the system's secure random source failed; cannot make a control address\n",
                   stderr);
        return 1;
    }
    const std::string controlPath = makeControlPath(token);

    // 4. The listener's address text and baseURL.
    const std::string listenerAddress = "127.0.0.1:" + std::to_string(listener.local_endpoint().port());
    const std::string baseURL = "http://" + listenerAddress;

    // 5-6. The installed version and the one app record.
    App app;
    app.uiState.Version = detect();

    // 7. rootContext, cancelled by the console interrupt until cancelRoot runs.
    Context rootContext;
    asio::signal_set interrupts(io);
    for (int sig : platform::interruptSignals()) interrupts.add(sig, ec);
    bool rootCancelled = false;
    const auto cancelRoot = [&]() {
        if (rootCancelled) return;
        rootCancelled = true;
        rootContext.cancel();
        // From here a further interrupt ends the process at once.
        boost::system::error_code ignored;
        interrupts.cancel(ignored);
        interrupts.clear(ignored);
    };
    interrupts.async_wait([&](const boost::system::error_code& e, int) {
        if (!e) cancelRoot();
    });

    // 8. serveControl's values.
    ControlEnv env;
    env.listenerAddress = listenerAddress;
    env.controlPath = controlPath;
    env.baseURL = baseURL;
    env.app = &app;
    env.root = rootContext.token();
    env.cancelRoot = cancelRoot;
    env.executor = io.get_executor();
    env.page = controlPage;

    // 9. The watchdog.
    asio::co_spawn(io, watchGame(rootContext.token(), app), asio::detached);

    // 10-11. The HTTP server.
    HttpServer server(listener, [&env](const ControlRequest& r) { return serveControl(env, r); });
    asio::co_spawn(io, runServer(server, cancelRoot), asio::detached);

    // 12-13. The start-up message, then the browser.
    const std::string controlURL = baseURL + controlPath;
    print(std::string(startupLine1) + "\n" + std::string(startupLine2) + "\n" + controlURL + "\n");
    platform::openBrowser(controlURL);

    // 14-19. Wait for rootContext, then shut down without waiting for tasks.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            co_await untilStopped(rootContext.token());
            app.Lock();
            app.stop("");
            app.Unlock();
            server.close();
            cancelRoot();
            boost::system::error_code ignored;
            listener.close(ignored);
            std::fflush(stdout);
            std::_Exit(0);
        },
        asio::detached);
    io.run();
    return 0;
}
