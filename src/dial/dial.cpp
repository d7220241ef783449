#include "dial/dial.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <array>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "async/ascii.hpp"
#include "async/cancel.hpp"
#include "async/error.hpp"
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

// The proxy for a secure URL, as a platform's default HTTP client picks it:
// HTTPS_PROXY and NO_PROXY when the environment names a proxy, else what
// the system's settings say; none for loopback hosts.
struct ProxyPlan {
    std::optional<ws::ProxyAddress> proxy;
    ProxySource source = ProxySource::none;
    bool unusable = false;  // the environment names one that cannot be used
    std::vector<std::optional<ws::ProxyAddress>> fallbacks;  // as SystemProxy's
};

asio::awaitable<ProxyPlan> planProxy(const ws::Url& u, const SystemProxyLookup& systemProxy, std::stop_token token) {
    ProxyPlan plan;
    if (!u.secure || isLoopbackHost(u.host)) co_return plan;
    const std::string text = envFirst("HTTPS_PROXY", "https_proxy");
    if (!text.empty()) {
        plan.source = ProxySource::env;
        if (excludedByNoProxy(u)) co_return plan;
        auto proxy = ws::parseProxyAddress(text);
        if (!proxy || proxy->url.secure) {
            plan.unusable = true;  // only plain-HTTP proxies speak CONNECT here
            co_return plan;
        }
        plan.proxy = std::move(proxy);
        co_return plan;
    }
    if (!systemProxy) co_return plan;
    SystemProxy answer = co_await systemProxy(u, token);
    plan.source = answer.source;
    plan.proxy = std::move(answer.proxy);
    plan.fallbacks = std::move(answer.fallbacks);
    co_return plan;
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
                                                       SocketHook onConnected, error_code& ec) {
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
        co_await openTunnel(sock, u, *proxy, token, ec);
        if (ec) co_return std::nullopt;
    }
    co_return std::move(sock);
}

asio::awaitable<std::unique_ptr<async::ByteStream>> connectStream(const ws::Url& u, std::stop_token token, SocketHook onOpen,
                                                           SocketHook onConnected, std::shared_ptr<async::TlsFacts> tlsFacts,
                                                           const SystemProxyLookup& systemProxy, error_code& ec) {
    ProxyPlan plan = co_await planProxy(u, systemProxy, token);
    if (plan.unusable) {
        ec = async::Error::proxy;
        co_return nullptr;
    }
    // The script's proxies in its order: the next is tried when one cannot
    // be reached or refuses the tunnel (the application's part, as WinHTTP
    // leaves failover to it). What fails later, TLS or the handshake, is the
    // lobby's or the tunnel's answer, and another hop would not change it.
    std::vector<std::optional<ws::ProxyAddress>> hops;
    hops.push_back(std::move(plan.proxy));
    for (auto& hop : plan.fallbacks) hops.push_back(std::move(hop));
    std::optional<tcp::socket> sock;
    for (const std::optional<ws::ProxyAddress>& hop : hops) {
        if (token.stop_requested()) {
            ec = async::Error::cancelled;
            co_return nullptr;
        }
        ec = {};
        sock = co_await connectHop(u, hop, token, onOpen, onConnected, ec);
        if (sock) break;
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
            if (status != 200 || !extra.empty()) ec = async::Error::proxy;
        }
    }
    sock = std::move(tunnel->socket());
    co_return status;
}

asio::awaitable<ProxyChoice> proxyChoice(std::string url, SystemProxyLookup systemProxy, std::stop_token token) {
    ProxyChoice choice;
    const auto u = ws::parseUrl(url);
    if (!u) co_return choice;
    ProxyPlan plan = co_await planProxy(*u, systemProxy, token);
    choice.source = plan.source;
    choice.unusable = plan.unusable;
    if (plan.proxy) {
        const ws::Url& p = plan.proxy->url;
        choice.host = p.host;
        choice.port = p.port;
        choice.proxy = (p.host.find(':') != std::string::npos ? "[" + p.host + "]" : p.host) + ":" + p.port;
        choice.address = std::move(plan.proxy);
    }
    co_return choice;
}

asio::awaitable<DialResult> dial(std::string_view url, std::stop_token token, ws::RandomSource random,
                                 SocketHook onOpen, SocketHook onConnected, std::shared_ptr<async::TlsFacts> tlsFacts,
                                 SystemProxyLookup systemProxy) {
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
        std::unique_ptr<async::ByteStream> stream = co_await connectStream(*u, token, onOpen, onConnected, tlsFacts, systemProxy, ec);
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
