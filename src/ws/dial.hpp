#pragma once
// Dialling a WebSocket server: TCP (through an HTTPS_PROXY tunnel where the
// environment names one), TLS 1.2 or later verified against the system's
// roots with SNI and host-name checks, the opening handshake, and redirects,
// all bounded by the caller's token alone.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "ws/connection.hpp"

namespace kestrune::ws {

struct DialResult {
    std::shared_ptr<Connection> connection;  // set on success
    boost::system::error_code ec;
    int status = 0;  // the handshake reply's HTTP status, when one arrived
};

// Called with a socket's native handle: onOpen on every socket the dial
// opens, as soon as it is open (the program keeps its sockets from child
// processes); onConnected on every socket whose TCP connection is made, the
// proxy's included, before anything is sent on it.
using SocketHook = void (*)(std::uintptr_t nativeHandle);

// tlsFacts, when given, goes to startTls (tls.hpp) for the last TLS start of the dial.
boost::asio::awaitable<DialResult> dial(std::string_view url, std::stop_token token, RandomSource random,
                                        SocketHook onOpen = nullptr, SocketHook onConnected = nullptr,
                                        std::shared_ptr<TlsFacts> tlsFacts = nullptr);

// Resolves host and port. Name resolution runs on a thread of its own inside
// Asio, and a blocked system resolver does not notice a cancel: the wait ends
// as soon as token stops (ec = Error::cancelled), and the late answer lands
// in state that outlives the wait.
boost::asio::awaitable<boost::asio::ip::tcp::resolver::results_type> resolve(const std::string& host,
                                                                             const std::string& port,
                                                                             std::stop_token token,
                                                                             boost::system::error_code& ec);

// The proxy that dial takes for url, from the environment, as
// "host:port" (credentials left out); empty for none. unusable: the
// environment names one that dial refuses (not a plain-HTTP proxy).
struct ProxyChoice {
    std::string proxy;
    std::string host, port;
    bool unusable = false;
};
ProxyChoice proxyChoice(std::string_view url);

}  // namespace kestrune::ws
