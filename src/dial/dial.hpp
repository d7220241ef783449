#pragma once
// Dialling a WebSocket server: TCP (through an HTTP CONNECT tunnel where the
// environment, or else the system's settings, name a proxy), TLS 1.2 or later verified against the system's
// roots with SNI and host-name checks, the opening handshake, and redirects,
// all bounded by the caller's token alone.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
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
    int proxyStatus = 0;  // with Error::proxyRefused: the proxy's status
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
// are the ones to try, in order, after the first (nullopt: a direct
// connection).
struct SystemProxy {
    std::optional<ws::ProxyAddress> proxy;
    ProxySource source = ProxySource::none;
    std::vector<std::optional<ws::ProxyAddress>> fallbacks;
};
// Asked only for secure URLs whose host is not loopback, and only when
// neither HTTPS_PROXY nor https_proxy is set. It must answer promptly once
// token stops.
using SystemProxyLookup = std::function<boost::asio::awaitable<SystemProxy>(const ws::Url& url, std::stop_token token)>;

class BadProxies;

// How a dial walks a list of proxies. deadline: when the dial's token stops
// by itself (its connect deadline); each entry is then bounded by its share
// of what is left (entryShare). bad: the memory of proxies that failed
// lately; null for the program's own (badProxies()).
struct ProxyWalk {
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    BadProxies* bad = nullptr;
};

// tlsFacts, when given, goes to startTls (tls.hpp) for the last TLS start of
// the dial. systemProxy, when given, names the proxy where the environment
// names none. The entries of the proxy list are tried in the route's order
// (proxyRoute) until one carries a TCP connection to the server (through its
// tunnel), each within its share of the time left:
// - an entry that cannot be reached (no name, refused, reset, its share run
//   out), that answers the tunnel's request with a 5xx status, or that
//   closes without an answer, is remembered as bad and the next one is
//   tried. A 5xx or a close moves on where a browser would stop: a local
//   proxy client that lost its upstream server answers so, and a script
//   that says "PROXY 127.0.0.1:7890; DIRECT" means DIRECT for that case;
// - a proxy that answers with any other status but 200 (407, 403, ...) has
//   refused: the dial ends with async::Error::proxyRefused and proxyStatus, and no
//   later entry is tried (a network's script relies on that to block);
// - whatever fails after the TCP connection (TLS, the handshake) is the
//   server's or the tunnel's answer: the dial ends with it.
boost::asio::awaitable<DialResult> dial(std::string_view url, std::stop_token token, ws::RandomSource random,
                                        SocketHook onOpen = nullptr, SocketHook onConnected = nullptr,
                                        std::shared_ptr<async::TlsFacts> tlsFacts = nullptr,
                                        SystemProxyLookup systemProxy = nullptr, ProxyWalk walk = {});

// The share of the time left to deadline that the next of entriesLeft
// entries may spend: an equal part of what is left, so that an entry that
// fails fast leaves its time to those after it, and the last entry gets all
// that is left. max() when there is no deadline.
std::chrono::steady_clock::duration entryShare(std::chrono::steady_clock::time_point deadline,
                                               std::chrono::steady_clock::time_point now, std::size_t entriesLeft);

// What the dial does after an entry failed with ec: move on to the next
// entry, or end the dial with ec.
bool movesOn(const boost::system::error_code& ec);

// Resolves host and port. Name resolution runs on a thread of its own inside
// Asio, and a blocked system resolver does not notice a cancel: the wait ends
// as soon as token stops (ec = Error::cancelled), and the late answer lands
// in state that outlives the wait.
boost::asio::awaitable<boost::asio::ip::tcp::resolver::results_type> resolve(const std::string& host,
                                                                             const std::string& port,
                                                                             std::stop_token token,
                                                                             boost::system::error_code& ec);

// The entries that dial walks for url, in its order (the list's order, the
// proxies remembered as bad last; nullopt: a direct connection), and where
// they came from. unusable: the environment names a proxy that dial refuses
// (not a plain-HTTP proxy); entries is then empty. Never empty otherwise.
struct ProxyRoute {
    std::vector<std::optional<ws::ProxyAddress>> entries;
    ProxySource source = ProxySource::none;
    bool unusable = false;
};
boost::asio::awaitable<ProxyRoute> proxyRoute(ws::Url url, SystemProxyLookup systemProxy, std::stop_token token,
                                              const BadProxies* bad = nullptr);

// An entry as the self-check names it: "host:port" (credentials left out),
// or "direct".
std::string entryName(const std::optional<ws::ProxyAddress>& entry);

// Asks the proxy on sock, a TCP connection to it, for a tunnel to target
// (with Basic credentials when the proxy address carries them). Returns the
// proxy's HTTP status, 0 when no reply head arrived. ec: Error::proxyRefused
// for a status that is neither 200 nor 5xx, Error::proxy for a 5xx, bytes
// behind its reply, or no reply at all (as movesOn reads them). sock
// stays the caller's, and carries the tunnel on success.
boost::asio::awaitable<int> openTunnel(boost::asio::ip::tcp::socket& sock, const ws::Url& target,
                                       const ws::ProxyAddress& proxy, std::stop_token token,
                                       boost::system::error_code& ec);

}  // namespace kestrune::dial
