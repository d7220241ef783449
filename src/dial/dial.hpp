#pragma once
// Dialling a WebSocket server: TCP (through an HTTP CONNECT tunnel where the
// environment, or else the system's settings, name a proxy), TLS 1.2 or later verified against the system's
// roots with SNI and host-name checks, the opening handshake, and redirects,
// all bounded by the caller's token alone.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "ws/connection.hpp"
#include "ws/url.hpp"

namespace kestrune::dial {

struct DialResult {
    std::shared_ptr<ws::Connection> connection;  // set on success
    boost::system::error_code ec;
    int status = 0;  // the handshake reply's HTTP status, when one arrived
};

// Called with a socket's native handle: onOpen on every socket the dial
// opens, as soon as it is open (the program keeps its sockets from child
// processes); onConnected on every socket whose TCP connection is made, the
// proxy's included, before anything is sent on it.
using SocketHook = void (*)(std::uintptr_t nativeHandle);

// Where the proxy for a URL came from: nothing names one (none), HTTPS_PROXY
// and NO_PROXY (env), the system's manual setting (system), or the answer of
// an auto-config script or of auto-detection (pac). A source may also decide
// that there is no proxy (NO_PROXY, a bypass entry, DIRECT).
enum class ProxySource { none, env, system, pac };
const char* proxySourceName(ProxySource source);

// What the system's settings name for a URL: a plain-HTTP proxy, or none
// (a direct connection). An auto-config script may name several: fallbacks
// are the ones to try, in order, when the first cannot be reached or refuses
// the tunnel (nullopt: a direct connection).
struct SystemProxy {
    std::optional<ws::ProxyAddress> proxy;
    ProxySource source = ProxySource::none;
    std::vector<std::optional<ws::ProxyAddress>> fallbacks;
};
// Asked only for secure URLs whose host is not loopback, and only when
// neither HTTPS_PROXY nor https_proxy is set. It must answer promptly once
// token stops.
using SystemProxyLookup = std::function<boost::asio::awaitable<SystemProxy>(const ws::Url& url, std::stop_token token)>;

// tlsFacts, when given, goes to startTls (tls.hpp) for the last TLS start of
// the dial. systemProxy, when given, names the proxy where the environment
// names none; where it names several, each is tried in turn until one
// carries a TCP connection (through its tunnel), all within token.
boost::asio::awaitable<DialResult> dial(std::string_view url, std::stop_token token, ws::RandomSource random,
                                        SocketHook onOpen = nullptr, SocketHook onConnected = nullptr,
                                        std::shared_ptr<async::TlsFacts> tlsFacts = nullptr,
                                        SystemProxyLookup systemProxy = nullptr);

// Resolves host and port. Name resolution runs on a thread of its own inside
// Asio, and a blocked system resolver does not notice a cancel: the wait ends
// as soon as token stops (ec = Error::cancelled), and the late answer lands
// in state that outlives the wait.
boost::asio::awaitable<boost::asio::ip::tcp::resolver::results_type> resolve(const std::string& host,
                                                                             const std::string& port,
                                                                             std::stop_token token,
                                                                             boost::system::error_code& ec);

// The proxy that dial takes for url, and where it came from. proxy is
// "host:port" (credentials left out), empty for none; address holds all of
// it. unusable: the environment names one that dial refuses (not a
// plain-HTTP proxy).
struct ProxyChoice {
    std::string proxy;
    std::string host, port;
    std::optional<ws::ProxyAddress> address;
    ProxySource source = ProxySource::none;
    bool unusable = false;
};
boost::asio::awaitable<ProxyChoice> proxyChoice(std::string url, SystemProxyLookup systemProxy, std::stop_token token);

// Asks the proxy on sock, a TCP connection to it, for a tunnel to target
// (with Basic credentials when the proxy address carries them). Returns the
// proxy's HTTP status, 0 when no reply head arrived; ec is Error::proxy when
// the proxy refused (any status but 200, or bytes behind its reply). sock
// stays the caller's, and carries the tunnel on success.
boost::asio::awaitable<int> openTunnel(boost::asio::ip::tcp::socket& sock, const ws::Url& target,
                                       const ws::ProxyAddress& proxy, std::stop_token token,
                                       boost::system::error_code& ec);

}  // namespace kestrune::dial
