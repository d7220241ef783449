// The way to the lobby: DNS and the first hop, then the real dial with its
// TLS, the lobby's handshake and close, and the lobby socket's keepalive.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <memory>
#include <optional>

#include "async/cancel.hpp"
#include "async/error.hpp"
#include "dial/dial.hpp"
#include "platform/platform.hpp"
#include "room/session.hpp"
#include "room/system_proxy.hpp"
#include "selfcheck/self_check.hpp"
#include "dial/bad_proxies.hpp"
#include "ws/round_trips.hpp"
#include "ws/url.hpp"

namespace kestrune::selfcheck {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr std::uint16_t closeNormal = 1000;
// While the connection is held: this many pings of ours, one each gap, each
// matched to its own pong. The lobby answers pings at once, so the round
// trip is the line's and the lobby's.
constexpr int lobbyPings = 5;
constexpr std::chrono::milliseconds lobbyPingGap{400};

// The connection's one reader while it is held: it takes the pongs and what
// else comes (TLS tickets, key updates, the lobby's pings), and ends with the
// lobby's close frame, or when the connection closes.
struct HeldReader {
    explicit HeldReader(const asio::any_io_executor& ex) : ended(ex) {}
    bool done = false;
    async::Wakeup ended;
};

asio::awaitable<void> readWhileHeld(std::shared_ptr<ws::Connection> conn, std::shared_ptr<HeldReader> r) {
    error_code ec;
    while (!ec) co_await conn->read({}, ec);
    r->done = true;
    r->ended.notify();
}

void addRoundTrips(const ws::RoundTripFigures& f, CheckLine& line) {
    line.add("ping.sent", std::to_string(f.sent));
    line.add("ping.answered", std::to_string(f.answered));
    if (f.lowest) line.add("rtt.min.ms", millis(*f.lowest));
    if (f.median) line.add("rtt.median.ms", millis(*f.median));
    if (f.highest) line.add("rtt.max.ms", millis(*f.highest));
}

std::string endpointText(const tcp::endpoint& e) {
    const std::string a = e.address().to_string();
    return (e.address().is_v6() ? "[" + a + "]" : a) + ":" + std::to_string(e.port());
}

// The lobby's socket, as the dial's connect hook saw it last: the check reads
// its keepalive settings back while the connection is open.
std::uintptr_t lobbySocket = 0;
bool lobbySocketSeen = false;
platform::KeepAliveOutcome lobbyKeepAliveSet;

void keepLobbyAliveAndNote(std::uintptr_t nativeHandle) {
    lobbyKeepAliveSet = room::keepLobbyAlive(nativeHandle);
    lobbySocket = nativeHandle;
    lobbySocketSeen = true;
}

std::string_view wayName(platform::KeepAliveWay way) {
    switch (way) {
        case platform::KeepAliveWay::options: return "options";
        case platform::KeepAliveWay::ioctl: return "ioctl";
        case platform::KeepAliveWay::none: return "none";
    }
    return "none";
}

void addTlsFacts(const async::TlsFacts& f, CheckLine& line) {
    line.add("backend", f.backend);
    if (!f.protocol.empty()) line.add("protocol", f.protocol);
    if (!f.cipher.empty()) line.add("cipher", f.cipher);
    line.add("verified", yesNo(f.verified));
    line.add("verify.ms", millis(f.verifyTime));
    line.add("verify.fetched", f.fetched ? yesNo(*f.fetched) : "unknown");
    line.add("chain.sent", std::to_string(f.certificatesSent));
    line.add("chain.len", std::to_string(f.chain.size()));
    for (std::size_t i = 0; i < f.chain.size(); ++i) {
        line.add("chain." + std::to_string(i) + ".subject", f.chain[i].subject);
        line.add("chain." + std::to_string(i) + ".issuer", f.chain[i].issuer);
    }
}

// The messages that came after the TLS handshake, as the backend handled them.
void addPostHandshake(const async::TlsFacts& f, CheckLine& line) {
    if (f.backend == "schannel") {
        line.add("tls.renegotiate", std::to_string(f.renegotiations));
        line.add("tls.renegotiate.extra", std::to_string(f.renegotiationsWithExtra));
        std::string steps;
        for (long s : f.postHandshakeSteps) {
            char buf[16];
            std::snprintf(buf, sizeof buf, "%08lX", static_cast<unsigned long>(s));
            if (!steps.empty()) steps += ',';
            steps += buf;
        }
        line.add("tls.steps", steps.empty() ? "none" : steps);
    } else {
        line.add("tls.tickets", std::to_string(f.sessionTickets));
    }
}

// How the values were set, and what the system reports back. Keepalive
// that is on without our values runs on the system's 2-hour default, so a
// line that could not set them fails whatever the system reports.
CheckLine keepAliveLine(std::optional<platform::KeepAliveSettings> read, platform::KeepAliveOutcome set) {
    CheckLine line("保活", "keepalive");
    if (!read) {
        line.status = CheckStatus::skip;
        line.add("reason", "no-connection");
        return line;
    }
    line.add("via", std::string(wayName(set.via)));
    if (set.via == platform::KeepAliveWay::none) line.status = CheckStatus::fail;
    const auto show = [&](const char* key, const std::optional<int>& v, std::optional<int> want) {
        line.add(key, v ? std::to_string(*v) : "unreported");
        if (v && want && *v != *want) line.status = CheckStatus::fail;
    };
    line.add("enabled", read->enabled ? yesNo(*read->enabled) : "unreported");
    if (read->enabled != true) line.status = CheckStatus::fail;
    show("idle.s", read->idleSeconds, room::lobbyKeepAliveIdleSeconds);
    show("interval.s", read->intervalSeconds, room::lobbyKeepAliveIntervalSeconds);
    show("count", read->count, room::lobbyKeepAliveProbes);
    if (read->userTimeoutMs) {
        show("user-timeout.ms", read->userTimeoutMs, std::nullopt);
    } else {
        // Windows: the bound on retransmissions that was set beside keepalive.
        show("maxrt.s", read->maxRetransmitSeconds,
             room::lobbyKeepAliveIdleSeconds + room::lobbyKeepAliveIntervalSeconds * room::lobbyKeepAliveProbes);
    }
    line.add("set", std::to_string(room::lobbyKeepAliveIdleSeconds) + "/" + std::to_string(room::lobbyKeepAliveIntervalSeconds) +
                        "/" + std::to_string(room::lobbyKeepAliveProbes));
    return line;
}

// One entry of the list: DNS and a TCP connection to its first hop (the
// proxy, or the lobby for a direct entry), and through a proxy the tunnel
// to the lobby, each step within stepTimeout and all within token (the
// entry's share). Its facts go to line; ec says why the lobby was not
// reached.
asio::awaitable<bool> checkEntry(const ws::Url& u, const std::optional<ws::ProxyAddress>& entry, std::stop_token token,
                                 CheckLine& line, error_code& ec) {
    const auto loop = co_await asio::this_coro::executor;
    const std::string host = entry ? entry->url.host : u.host;
    const std::string port = entry ? entry->url.port : u.port;
    line.add("proxy", entry ? dial::entryName(entry) : "none");
    line.add("host", host);
    line.add("port", port);

    const auto dnsStart = SteadyClock::now();
    tcp::resolver::results_type answers;
    {
        async::Deadline deadline(loop, token, stepTimeout);
        answers = co_await dial::resolve(host, port, deadline.token(), ec);
    }
    line.add("dns.ms", millis(SteadyClock::now() - dnsStart));
    if (ec) {
        line.add("dns.error", errorText(ec));
        line.add("hop", "none");
        co_return false;
    }
    std::string addresses;
    for (const auto& a : answers) {
        if (!addresses.empty()) addresses += ',';
        addresses += a.endpoint().address().to_string();
    }
    line.add("dns", addresses);

    std::string tried;  // the addresses that could not be reached, in order
    int failed = 0;     // how many; tcp.N.error is the Nth one's error
    const auto noteFailure = [&](const tcp::endpoint& at) {
        std::string key = "tcp.";
        key += std::to_string(failed++);
        key += ".error";
        line.add(std::move(key), errorText(ec));
        if (!tried.empty()) tried += ',';
        tried += endpointText(at);
    };
    for (const auto& a : answers) {
        tcp::socket sock(loop);
        sock.open(a.endpoint().protocol(), ec);
        if (ec) {
            noteFailure(a.endpoint());
            continue;
        }
        platform::keepFromChildren(static_cast<std::uintptr_t>(sock.native_handle()));
        async::Deadline deadline(loop, token, stepTimeout);
        auto guard = async::onStop(deadline.token(), [&sock]() noexcept {
            error_code ignored;
            sock.close(ignored);
        });
        const auto start = SteadyClock::now();
        co_await sock.async_connect(a.endpoint(), asio::redirect_error(asio::use_awaitable, ec));
        const auto took = SteadyClock::now() - start;
        if (deadline.cancelled()) ec = async::Error::cancelled;
        if (!ec) {
            line.add("tcp", endpointText(a.endpoint()));
            line.add("tcp.ms", millis(took));
            bool reached = true;
            if (entry) {
                const int status = co_await dial::openTunnel(sock, u, *entry, deadline.token(), ec);
                if (deadline.cancelled()) ec = async::Error::cancelled;
                if (status != 0) line.add("proxy.status", std::to_string(status));
                if (ec) {
                    line.add("tunnel.error", errorText(ec));
                    reached = false;
                }
            }
            line.add("hop", reached ? "lobby" : "proxy");
            error_code ignored;
            sock.close(ignored);
            co_return reached;
        }
        noteFailure(a.endpoint());
    }
    line.add("tcp.tried", tried);
    line.add("hop", "none");
    co_return false;
}

}  // namespace

// The list of proxies for the lobby walked as the dial walks it (dial::dial):
// in its order, the proxies that failed lately last, each entry within its
// share of the dial's deadline, on to the next where the dial moves on. The
// entries passed over are named with their errors (entry.N, entry.N.error);
// the one that carried the connection, or the last one tried, gives the
// line's other facts, and via names it when it reached the lobby. True when
// the lobby was reached.
asio::awaitable<bool> checkNetwork(const std::string& url, CheckLine& line, dial::SystemProxyLookup lookup) {
    const auto loop = co_await asio::this_coro::executor;
    line = CheckLine("网络", "network");
    const auto u = ws::parseUrl(url);
    if (!u) {
        line.status = CheckStatus::fail;
        line.add("error", "bad-url");
        co_return false;
    }
    // The dial's deadline covers the lookup (auto-detection may take its
    // whole wait) and the walk.
    const auto until = SteadyClock::now() + room::connectTimeout;
    async::Deadline dialDeadline(loop, {}, room::connectTimeout);
    if (!lookup) lookup = &room::systemProxy;
    const dial::ProxyRoute route = co_await dial::proxyRoute(*u, lookup, dialDeadline.token());
    if (route.unusable) {
        line.add("proxy", "unusable");
        line.add("proxy.source", dial::proxySourceName(route.source));
        line.status = CheckStatus::fail;
        line.add("hop", "none");
        co_return false;
    }
    line.add("proxy.source", dial::proxySourceName(route.source));
    if (route.entries.size() > 1) {
        std::string list;
        for (const auto& entry : route.entries) list += (list.empty() ? "" : ",") + dial::entryName(entry);
        line.add("list", list);
    }
    for (std::size_t i = 0; i < route.entries.size(); ++i) {
        const std::optional<ws::ProxyAddress>& entry = route.entries[i];
        const bool last = i + 1 == route.entries.size();
        async::Deadline share(loop, dialDeadline.token(), dial::entryShare(until, SteadyClock::now(), route.entries.size() - i));
        CheckLine facts;
        error_code ec;
        const bool reached = co_await checkEntry(*u, entry, share.token(), facts, ec);
        if (reached) {
            if (entry) dial::badProxies().carried(*entry);
            line.facts.insert(line.facts.end(), facts.facts.begin(), facts.facts.end());
            line.add("via", dial::entryName(entry));
            co_return true;
        }
        const bool movesOn = dial::movesOn(ec) || (share.cancelled() && !dialDeadline.cancelled());
        if (movesOn && entry) dial::badProxies().failed(*entry);
        if (!movesOn || last) {
            line.facts.insert(line.facts.end(), facts.facts.begin(), facts.facts.end());
            line.status = CheckStatus::fail;
            co_return false;
        }
        const std::string key = "entry." + std::to_string(i);
        line.add(key, dial::entryName(entry));
        line.add(key + ".error", errorText(ec));
        for (const auto& [k, v] : facts.facts) {
            if (k == "proxy.status") line.add(key + ".status", v);
        }
    }
    line.status = CheckStatus::fail;
    co_return false;
}

// The real dial to the lobby, the connection held for a while and closed
// with 1000 before anything is announced. Prints the tls, lobby and
// keepalive lines; false when any failed.
asio::awaitable<bool> checkLobby(const SelfCheckOptions& options, const std::string& url, bool reachable) {
    const auto loop = co_await asio::this_coro::executor;
    CheckLine tlsLine("加密连接", "tls");
    CheckLine lobbyLine("大厅握手", "lobby");
    if (!reachable) {
        for (CheckLine* l : {&tlsLine, &lobbyLine}) {
            l->status = CheckStatus::skip;
            l->add("reason", "no-connection");
            print(*l);
        }
        print(keepAliveLine(std::nullopt, {}));
        co_return false;
    }

    auto facts = std::make_shared<async::TlsFacts>();
    lobbySocketSeen = false;
    lobbyKeepAliveSet = {};
    async::Deadline connect(loop, {}, room::connectTimeout);
    const auto start = SteadyClock::now();
    dial::DialResult dialed = co_await dial::dial(url, connect.token(), &platform::secureRandom, &platform::keepFromChildren,
                                              &keepLobbyAliveAndNote, facts, &room::systemProxy);
    const auto dialTime = SteadyClock::now() - start;

    const bool tlsDone = !facts->protocol.empty() && facts->verified;
    if (facts->backend.empty()) {
        tlsLine.status = CheckStatus::fail;
        tlsLine.add("error", errorText(dialed.ec));
    } else {
        addTlsFacts(*facts, tlsLine);
        if (!tlsDone) {
            tlsLine.status = CheckStatus::fail;
            tlsLine.add("error", errorText(dialed.ec));
        }
    }
    print(tlsLine);

    lobbyLine.add("url", url);
    lobbyLine.add("dial.ms", millis(dialTime));
    if (dialed.status != 0) lobbyLine.add("ws.status", std::to_string(dialed.status));
    if (!dialed.connection) {
        lobbyLine.status = tlsDone ? CheckStatus::fail : CheckStatus::skip;
        lobbyLine.add("error", errorText(dialed.ec));
        print(lobbyLine);
        print(keepAliveLine(std::nullopt, {}));
        co_return false;
    }
    connect.release();

    std::optional<platform::KeepAliveSettings> keepAlive;
    if (lobbySocketSeen) keepAlive = platform::keepAliveSettings(lobbySocket);

    // Held with a read pending, for the pongs of a few pings of ours; the
    // same read takes the lobby's close frame below.
    const std::shared_ptr<ws::Connection> conn = dialed.connection;
    auto line = std::make_shared<ws::RoundTrips>(stepTimeout);
    conn->observePings(line);
    auto reader = std::make_shared<HeldReader>(loop);
    asio::co_spawn(loop, readWhileHeld(conn, reader), asio::detached);
    const auto holdEnd = SteadyClock::now() + options.hold;
    asio::steady_timer hold(loop);
    error_code ignored;
    for (int i = 0; i < lobbyPings && SteadyClock::now() + lobbyPingGap <= holdEnd && !conn->isClosed(); ++i) {
        const ws::RoundTrips::Ping p = line->issue(SteadyClock::now());
        if (!conn->ping(loop, std::as_bytes(std::span(p.payload)), p.tag)) break;
        hold.expires_after(lobbyPingGap);
        co_await hold.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    hold.expires_at(holdEnd);
    co_await hold.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    lobbyLine.add("hold.ms", std::to_string(options.hold.count()));
    addRoundTrips(line->figures(SteadyClock::now()), lobbyLine);
    const auto closeStart = SteadyClock::now();
    {
        async::Deadline closing(loop, {}, stepTimeout);
        auto cut = async::onStop(closing.token(), [&conn]() noexcept { conn->closeNow(); });
        co_await conn->sendClose(closeNormal, "");
        while (!reader->done) co_await reader->ended.wait();
        conn->closeNow();
    }
    lobbyLine.add("close.sent", std::to_string(closeNormal));
    const std::uint16_t peerCode = conn->peerCloseCode();
    lobbyLine.add("close.peer", peerCode == 0 ? "none" : std::to_string(peerCode));
    lobbyLine.add("close.ms", millis(SteadyClock::now() - closeStart));
    addPostHandshake(*facts, lobbyLine);
    if (peerCode != closeNormal) lobbyLine.status = CheckStatus::fail;
    print(lobbyLine);

    const CheckLine ka = keepAliveLine(keepAlive, lobbyKeepAliveSet);
    print(ka);
    co_return lobbyLine.status == CheckStatus::ok && ka.status == CheckStatus::ok;
}

}  // namespace kestrune::selfcheck
