#pragma once
// The loopback HTTP/1.1 server: every request goes to one handler. A
// request's header must arrive within headerTimeout, a kept-alive connection
// may idle for idleTimeout, and a body must arrive within bodyTimeout, of
// which only the first maxStartBody bytes are kept; a longer body closes the
// connection after the reply. Replies have no time limit.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <list>

#include "host/control.hpp"

namespace kestrune::host {

inline constexpr std::chrono::seconds headerTimeout{5};
inline constexpr std::chrono::seconds idleTimeout{30};
inline constexpr std::chrono::seconds bodyTimeout{5};

class HttpServer {
public:
    using Handler = std::function<ControlReply(const ControlRequest&)>;
    HttpServer(boost::asio::ip::tcp::acceptor& listener, Handler handler)
        : listener_(listener), handler_(std::move(handler)) {}

    // Serves until the listener is closed or accepting fails for good.
    boost::asio::awaitable<void> serve();
    // Closes the listener and every open connection at once.
    void close();

private:
    boost::asio::awaitable<void> serveConnection(boost::asio::ip::tcp::socket socket);

    boost::asio::ip::tcp::acceptor& listener_;
    Handler handler_;
    std::list<boost::asio::ip::tcp::socket*> open_;
    bool closed_ = false;
};

// Serves until serving ends, for whatever reason, then calls cancelRoot.
boost::asio::awaitable<void> runServer(HttpServer& server, std::function<void()> cancelRoot);

}  // namespace kestrune::host
