#include "dial/dial.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "async/ascii.hpp"
#include "async/cancel.hpp"
#include "async/error.hpp"
#include "dial/bad_proxies.hpp"
#include "dial/tcp_stream.hpp"
#include "tls/tls.hpp"
#include "ws/handshake.hpp"

namespace kestrune::dial {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::size_t keySize = 16;
constexpr std::size_t maxReplyHead = 64 * 1024;
constexpr std::size_t headChunk = 4096;

bool isRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string envFirst(const char* upper, const char* lower) {
    for (const char* name : {upper, lower}) {
        if (const char* v = std::getenv(name); v != nullptr && *v != '\0') return v;
    }
    return {};
}

bool isLoopbackHost(const std::string& host) {
    if (host == "localhost") return true;
    error_code ec;
    const auto ip = asio::ip::make_address(host, ec);
    return !ec && ip.is_loopback();
}

// NO_PROXY as the usual HTTP clients read it: "*", or a comma list of host
// names (a leading dot or not; subdomains match), IP addresses, each with an
// optional port.
bool excludedByNoProxy(const ws::Url& u) {
    std::string list = envFirst("NO_PROXY", "no_proxy");
    if (list == "*") return true;
    std::size_t pos = 0;
    while (pos <= list.size()) {
        std::size_t comma = list.find(',', pos);
        if (comma == std::string::npos) comma = list.size();
        std::string entry = list.substr(pos, comma - pos);
        pos = comma + 1;
        while (!entry.empty() && entry.front() == ' ') entry.erase(0, 1);
        while (!entry.empty() && entry.back() == ' ') entry.pop_back();
        entry = async::asciiLower(entry);
        if (entry.empty()) continue;
        std::string port;
        if (const std::size_t colon = entry.rfind(':');
            colon != std::string::npos && entry.find(':') == colon && entry.front() != '[') {
            port = entry.substr(colon + 1);
            entry.resize(colon);
        }
        if (!port.empty() && port != u.port) continue;
        if (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
        if (u.host == entry) return true;
        if (u.host.size() > entry.size() && u.host.ends_with(entry) &&
            u.host[u.host.size() - entry.size() - 1] == '.') {
            return true;
        }
    }
    return false;
}

// The proxy list for a secure URL, as a platform's default HTTP client picks
// it: HTTPS_PROXY and NO_PROXY when the environment names a proxy, else what
// the system's settings say; none for loopback hosts. In the list's own order.
asio::awaitable<ProxyRoute> listedRoute(const ws::Url& u, const SystemProxyLookup& systemProxy, std::stop_token token) {
    ProxyRoute route;
    if (!u.secure || isLoopbackHost(u.host)) {
        route.entries.emplace_back(std::nullopt);
        co_return route;
    }
    const std::string text = envFirst("HTTPS_PROXY", "https_proxy");
    if (!text.empty()) {
        route.source = ProxySource::env;
        if (excludedByNoProxy(u)) {
            route.entries.emplace_back(std::nullopt);
            co_return route;
        }
        auto proxy = ws::parseProxyAddress(text);
        if (!proxy || proxy->url.secure) {
            route.unusable = true;  // only plain-HTTP proxies speak CONNECT here
            co_return route;
        }
        route.entries.push_back(std::move(proxy));
        co_return route;
    }
    if (!systemProxy) {
        route.entries.emplace_back(std::nullopt);
        co_return route;
    }
    SystemProxy answer = co_await systemProxy(u, token);
    route.source = answer.source;
    route.entries.push_back(std::move(answer.proxy));
    for (auto& entry : answer.fallbacks) route.entries.push_back(std::move(entry));
    co_return route;
}

// The CONNECT request that opens a tunnel to u, with Basic credentials when
// the proxy address carries them.
std::string connectRequest(const ws::Url& u, const ws::ProxyAddress& proxy) {
    const std::string authority =
        u.host.find(':') != std::string::npos ? "[" + u.host + "]:" + u.port : u.host + ":" + u.port;
    std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority +
                          "\r\nUser-Agent: " + std::string(ws::userAgent) + "\r\n";
    if (proxy.user) {
        const std::string credentials = *proxy.user + ":" + proxy.password;
        request += "Proxy-Authorization: Basic " +
                   ws::base64(std::as_bytes(std::span(credentials.data(), credentials.size()))) + "\r\n";
    }
    return request + "\r\n";
}

// Reads one HTTP reply head; leftover receives what came behind it.
asio::awaitable<void> readReplyHead(async::ByteStream& s, http::response_parser<http::empty_body>& parser,
                                    std::string& leftover, error_code& ec) {
    std::string buf;
    std::size_t end = std::string::npos;
    while (end == std::string::npos) {
        if (buf.size() > maxReplyHead) {
            ec = async::Error::handshake;
            co_return;
        }
        const std::size_t old = buf.size();
        buf.resize(old + headChunk);
        const std::size_t got = co_await s.readSome(asio::buffer(buf.data() + old, headChunk), ec);
        if (ec) co_return;
        buf.resize(old + got);
        end = buf.find("\r\n\r\n", old >= 3 ? old - 3 : 0);
    }
    const std::size_t headSize = end + 4;
    parser.eager(false);
    parser.header_limit(static_cast<std::uint32_t>(maxReplyHead + headChunk));
    parser.put(asio::buffer(buf.data(), headSize), ec);
    if (ec == http::error::need_more) ec = {};
    if (ec || !parser.is_header_done()) {
        ec = async::Error::handshake;
        co_return;
    }
    leftover = buf.substr(headSize);
}

// Tries each address in turn; the socket is opened here rather than inside
// Asio so that onOpen sees it before it connects.
asio::awaitable<void> connectAny(tcp::socket& sock, const tcp::resolver::results_type& endpoints,
                                 const std::stop_token& token, SocketHook onOpen, error_code& ec) {
    ec = asio::error::host_not_found;
    for (const auto& entry : endpoints) {
        if (token.stop_requested()) {
            ec = async::Error::cancelled;
            co_return;
        }
        error_code ignored;
        sock.close(ignored);
        sock.open(entry.endpoint().protocol(), ec);
        if (ec) continue;
        if (onOpen) onOpen(static_cast<std::uintptr_t>(sock.native_handle()));
        co_await sock.async_connect(entry.endpoint(), asio::redirect_error(asio::use_awaitable, ec));
        if (!ec || ec == asio::error::operation_aborted || !sock.is_open()) co_return;
    }
}

// A TCP connection to u, directly (no proxy) or through a tunnel that proxy
// opened; ec says why there is none.
asio::awaitable<std::optional<tcp::socket>> connectHop(const ws::Url& u, const std::optional<ws::ProxyAddress>& proxy,
                                                       const std::stop_token& token, SocketHook onOpen,
                                                       SocketHook onConnected, int& tunnelStatus, error_code& ec) {
    const ws::Url& first = proxy ? proxy->url : u;
    tcp::resolver::results_type endpoints = co_await resolve(first.host, first.port, token, ec);
    if (ec) co_return std::nullopt;

    tcp::socket sock(co_await asio::this_coro::executor);
    auto closeSock = [&sock]() noexcept {
        error_code ignored;
        sock.close(ignored);
    };
    {
        auto guard = async::onStop(token, closeSock);
        co_await connectAny(sock, endpoints, token, onOpen, ec);
    }
    if (ec) co_return std::nullopt;
    sock.set_option(tcp::no_delay(true), ec);
    ec = {};
    // The socket to the proxy carries the tunnel: what keeps one alive keeps both.
    if (onConnected) onConnected(static_cast<std::uintptr_t>(sock.native_handle()));

    if (proxy) {
        tunnelStatus = co_await openTunnel(sock, u, *proxy, token, ec);
        if (ec) co_return std::nullopt;
    }
    co_return std::move(sock);
}

asio::awaitable<std::unique_ptr<async::ByteStream>> connectStream(const ws::Url& u, std::stop_token token, SocketHook onOpen,
                                                           SocketHook onConnected, std::shared_ptr<async::TlsFacts> tlsFacts,
                                                           const SystemProxyLookup& systemProxy, const ProxyWalk& walk,
                                                           int& proxyStatus, error_code& ec) {
    BadProxies& bad = walk.bad ? *walk.bad : badProxies();
    const ProxyRoute route = co_await proxyRoute(u, systemProxy, token, &bad);
    if (route.unusable) {
        ec = async::Error::proxy;
        co_return nullptr;
    }
    // Failover is the application's part: WinHTTP hands the whole list over.
    const auto ex = co_await asio::this_coro::executor;
    std::optional<tcp::socket> sock;
    for (std::size_t i = 0; i < route.entries.size() && !sock; ++i) {
        const std::optional<ws::ProxyAddress>& entry = route.entries[i];
        if (token.stop_requested()) {
            ec = async::Error::cancelled;
            co_return nullptr;
        }
        const auto share = entryShare(walk.deadline, std::chrono::steady_clock::now(), route.entries.size() - i);
        std::optional<async::Deadline> limit;
        if (share != std::chrono::steady_clock::duration::max()) limit.emplace(ex, token, share);
        ec = {};
        int tunnelStatus = 0;
        // Named, not a conditional inside the awaited call: GCC 12 destroys
        // such a temporary twice.
        const std::stop_token entryToken = limit ? limit->token() : token;
        sock = co_await connectHop(u, entry, entryToken, onOpen, onConnected, tunnelStatus, ec);
        if (sock) {
            if (entry) bad.carried(*entry);
            break;
        }
        if (token.stop_requested()) {
            ec = async::Error::cancelled;
            co_return nullptr;
        }
        if (limit && limit->cancelled()) ec = asio::error::timed_out;  // its share ran out
        if (!movesOn(ec)) {
            if (ec == async::Error::proxyRefused) proxyStatus = tunnelStatus;
            co_return nullptr;
        }
        if (entry) bad.failed(*entry);
    }
    if (!sock) co_return nullptr;

    if (!u.secure) co_return std::make_unique<TcpStream>(std::move(*sock));

    if (tlsFacts) *tlsFacts = async::TlsFacts{};  // a redirect's earlier start is forgotten
    co_return co_await tls::startTls(std::move(*sock), u.host, token, ec, tlsFacts);
}

}  // namespace

asio::awaitable<tcp::resolver::results_type> resolve(const std::string& host, const std::string& port,
                                                     std::stop_token token, error_code& ec) {
    struct State {
        explicit State(const asio::any_io_executor& ex) : resolver(ex), wake(ex) {}
        tcp::resolver resolver;
        async::Wakeup wake;
        error_code ec;
        tcp::resolver::results_type results;
        bool finished = false;
    };
    auto state = std::make_shared<State>(co_await asio::this_coro::executor);
    state->resolver.async_resolve(host, port, [state](const error_code& e, tcp::resolver::results_type r) {
        state->ec = e;
        state->results = std::move(r);
        state->finished = true;
        state->wake.notify();
    });
    {
        auto guard = async::onStop(token, [&state]() noexcept { state->resolver.cancel(); });
        while (!state->finished && !token.stop_requested()) co_await state->wake.wait(token);
    }
    if (!state->finished) {
        ec = async::Error::cancelled;
        co_return tcp::resolver::results_type{};
    }
    ec = state->ec;
    co_return std::move(state->results);
}

const char* proxySourceName(ProxySource source) {
    switch (source) {
        case ProxySource::env: return "env";
        case ProxySource::system: return "system";
        case ProxySource::pac: return "pac";
        case ProxySource::none: break;
    }
    return "none";
}

asio::awaitable<int> openTunnel(tcp::socket& sock, const ws::Url& target, const ws::ProxyAddress& proxy,
                                std::stop_token token, error_code& ec) {
    auto tunnel = std::make_unique<TcpStream>(std::move(sock));
    int status = 0;
    {
        auto guard = async::onStop(token, [&tunnel]() noexcept { tunnel->close(); });
        const std::string request = connectRequest(target, proxy);
        co_await tunnel->writeAll({asio::buffer(request), asio::const_buffer()}, ec);
        http::response_parser<http::empty_body> parser;
        parser.skip(true);  // a CONNECT reply has no body
        std::string extra;
        if (!ec) co_await readReplyHead(*tunnel, parser, extra, ec);
        if (!ec) {
            status = parser.get().result_int();
            constexpr int firstServerError = 500;
            if (status != 200 && status < firstServerError) {
                ec = async::Error::proxyRefused;  // the proxy's own answer: a refusal
            } else if (status != 200 || !extra.empty()) {
                ec = async::Error::proxy;  // it could not reach the server, or does not speak CONNECT
            }
        }
    }
    sock = std::move(tunnel->socket());
    co_return status;
}

asio::awaitable<ProxyRoute> proxyRoute(ws::Url url, SystemProxyLookup systemProxy, std::stop_token token,
                                       const BadProxies* bad) {
    ProxyRoute route = co_await listedRoute(url, systemProxy, token);
    route.entries = (bad ? *bad : badProxies()).order(std::move(route.entries));
    co_return route;
}

std::string entryName(const std::optional<ws::ProxyAddress>& entry) {
    if (!entry) return "direct";
    const ws::Url& p = entry->url;
    return (p.host.find(':') != std::string::npos ? "[" + p.host + "]" : p.host) + ":" + p.port;
}

std::chrono::steady_clock::duration entryShare(std::chrono::steady_clock::time_point deadline,
                                               std::chrono::steady_clock::time_point now, std::size_t entriesLeft) {
    using Duration = std::chrono::steady_clock::duration;
    if (deadline == std::chrono::steady_clock::time_point::max()) return Duration::max();
    if (deadline <= now) return Duration::zero();
    return (deadline - now) / static_cast<Duration::rep>(std::max<std::size_t>(entriesLeft, 1));
}

bool movesOn(const error_code& ec) { return ec != async::Error::proxyRefused && ec != async::Error::cancelled && ec != async::Error::badUrl; }

asio::awaitable<DialResult> dial(std::string_view url, std::stop_token token, ws::RandomSource random,
                                 SocketHook onOpen, SocketHook onConnected, std::shared_ptr<async::TlsFacts> tlsFacts,
                                 SystemProxyLookup systemProxy, ProxyWalk walk) {
    DialResult result;
    auto u = ws::parseUrl(url);
    if (!u) {
        result.ec = async::Error::badUrl;
        co_return result;
    }
    std::array<std::byte, keySize> keyBytes;
    if (!random(keyBytes)) {
        result.ec = async::Error::random;
        co_return result;
    }
    const std::string key = ws::base64(keyBytes);

    // Redirects have no limit of their own: only the token bounds them.
    for (;;) {
        if (token.stop_requested()) {
            result.ec = async::Error::cancelled;
            co_return result;
        }
        error_code ec;
        std::unique_ptr<async::ByteStream> stream =
            co_await connectStream(*u, token, onOpen, onConnected, tlsFacts, systemProxy, walk, result.proxyStatus, ec);
        if (ec || !stream) {
            result.ec = token.stop_requested() ? make_error_code(async::Error::cancelled) : ec;
            co_return result;
        }
        auto guard = async::onStop(token, [&stream]() noexcept { stream->close(); });
        const std::string request = handshakeRequest(*u, key);
        co_await stream->writeAll({asio::buffer(request), asio::const_buffer()}, ec);
        http::response_parser<http::empty_body> parser;
        std::string leftover;
        if (!ec) co_await readReplyHead(*stream, parser, leftover, ec);
        if (ec) {
            result.ec = token.stop_requested() ? make_error_code(async::Error::cancelled) : ec;
            co_return result;
        }
        const auto& reply = parser.get();
        result.status = reply.result_int();
        if (isRedirect(result.status)) {
            const auto location = reply.find(http::field::location);
            if (location != reply.end()) {
                auto next = resolveReference(*u, location->value());
                if (!next) {
                    result.ec = async::Error::badUrl;
                    co_return result;
                }
                *u = std::move(*next);
                continue;
            }
        }
        if (result.status != 101) {
            result.ec = async::Error::badStatus;
            co_return result;
        }
        if (!ws::acceptableUpgrade(reply.base(), key)) {
            result.ec = async::Error::handshake;
            co_return result;
        }
        result.connection = std::make_shared<ws::Connection>(std::move(stream), random,
                                                         std::as_bytes(std::span(leftover.data(), leftover.size())));
        co_return result;
    }
}

}  // namespace kestrune::dial
