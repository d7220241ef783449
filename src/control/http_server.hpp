#pragma once
// The loopback HTTP/1.1 server: every request goes to one handler. A
// request's header must arrive within headerTimeout, a kept-alive connection
// may idle for idleTimeout, and a body must arrive within bodyTimeout, of
// which only the first Limits::body bytes are kept; a longer body closes the
// connection after the reply. A header over maxHeaderBytes is answered with
// 431 and the connection closed. Replies have no time limit.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>

#include "control/http_message.hpp"

namespace kestrune::control {

inline constexpr std::chrono::seconds headerTimeout{5};
inline constexpr std::chrono::seconds idleTimeout{30};
inline constexpr std::chrono::seconds bodyTimeout{5};
// Browsers send every cookie of 127.0.0.1 with each request, whatever the
// port, so other local web apps can make our requests large.
inline constexpr std::uint32_t maxHeaderBytes = 2 * 1024 * 1024;

class HttpServer {
public:
    // Runs on the connection's task; the request outlives it. The next
    // request of the connection is read only after the reply is written.
    using Handler = std::function<boost::asio::awaitable<HttpReply>(const HttpRequest&)>;
    struct Hooks {
        Handler handler;
        // The reply to a request whose header is over maxHeaderBytes.
        std::function<HttpReply()> headerTooLarge;
        std::size_t bodyLimit = 0;
        // How a connection is accepted; a seam for tests.
        std::function<boost::asio::awaitable<boost::asio::ip::tcp::socket>(boost::asio::ip::tcp::acceptor&,
                                                                           boost::system::error_code&)>
            accept;
    };
    HttpServer(boost::asio::ip::tcp::acceptor& listener, Hooks hooks);

    // Serves until the listener is closed or accepting fails for good. A
    // failure that is only temporary (the process's or the system's file
    // table full, no buffer space) is retried with a growing pause.
    boost::asio::awaitable<void> serve();
    // Closes the listener and every open connection at once.
    void close();

private:
    boost::asio::awaitable<void> serveConnection(boost::asio::ip::tcp::socket socket);

    boost::asio::ip::tcp::acceptor& listener_;
    Hooks hooks_;
    std::list<boost::asio::ip::tcp::socket*> open_;
    bool closed_ = false;
};

// True for accept errors after which a server tries again.
bool temporaryAcceptError(const boost::system::error_code& ec);

// Serves until serving ends, for whatever reason, then calls cancelRoot.
boost::asio::awaitable<void> runServer(HttpServer& server, std::function<void()> cancelRoot);

}  // namespace kestrune::control
