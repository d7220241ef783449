#include "host/self_check.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <cstdio>
#include <memory>
#include <optional>

#include "host/build_config.hpp"
#include "host/detect.hpp"
#include "host/game_port.hpp"
#include "host/session.hpp"
#include "host/system_proxy.hpp"
#include "platform/platform.hpp"
#include "ws/cancel.hpp"
#include "ws/dial.hpp"
#include "ws/error.hpp"
#include "ws/url.hpp"

namespace kestrune::host {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using boost::system::error_code;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Each step of the network checks gets this long; the whole dial gets the
// real run's connect deadline.
constexpr std::chrono::seconds stepTimeout{5};
constexpr std::uint16_t closeNormal = 1000;
// A send that has not completed this long after it started waits for room.
constexpr std::chrono::milliseconds sendStuck{300};
// How long a pending operation may take to complete after its socket closes.
constexpr std::chrono::milliseconds closePatience{1000};
constexpr int closeProbeBuffer = 4096;
constexpr std::size_t closeProbeChunk = 64 * 1024;
constexpr int maxStuckSends = 512;

void print(const CheckLine& line) { platform::writeOutput(formatCheckLine(line) + "\n"); }

std::string yesNo(bool v) { return v ? "yes" : "no"; }

// Milliseconds with a tenth, as "12.3".
std::string millis(SteadyClock::duration d) {
    const auto tenths = std::chrono::duration_cast<std::chrono::microseconds>(d).count() / 100;
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

// An error as stable text: the WebSocket client's own by name, the system's
// as category and number (the system's message is in its own language and,
// on Windows, code page).
std::string errorText(const error_code& ec) {
    if (ec.category() == ws::errorCategory()) {
        switch (static_cast<ws::Error>(ec.value())) {
            case ws::Error::cancelled: return "timeout";
            case ws::Error::closed: return "closed";
            case ws::Error::closing: return "closing";
            case ws::Error::peerClosed: return "peer-closed";
            case ws::Error::protocol: return "protocol";
            case ws::Error::messageTooBig: return "message-too-big";
            case ws::Error::badUrl: return "bad-url";
            case ws::Error::handshake: return "handshake";
            case ws::Error::badStatus: return "refused";
            case ws::Error::proxy: return "proxy";
            case ws::Error::random: return "random";
            case ws::Error::tls: return "tls";
            case ws::Error::certificate: return "certificate";
        }
    }
    return std::string(ec.category().name()) + ":" + std::to_string(ec.value());
}

std::string hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (char c : bytes) {
        const auto v = static_cast<unsigned char>(c);
        out += digits[v >> 4];
        out += digits[v & 0xF];
    }
    return out;
}

std::string endpointText(const tcp::endpoint& e) {
    const std::string a = e.address().to_string();
    return (e.address().is_v6() ? "[" + a + "]" : a) + ":" + std::to_string(e.port());
}

// The lobby's socket, as the dial's connect hook saw it last: the check reads
// its keepalive settings back while the connection is open.
std::uintptr_t lobbySocket = 0;
bool lobbySocketSeen = false;

void keepLobbyAliveAndNote(std::uintptr_t nativeHandle) {
    keepLobbyAlive(nativeHandle);
    lobbySocket = nativeHandle;
    lobbySocketSeen = true;
}

// --- the system -------------------------------------------------------------

// The code page a child's new console starts in, as chcp prints it (the last
// number of its output); where there is no cmd.exe, nothing.
std::optional<std::string> childConsoleCodePage() {
    const platform::ProgramResult r = platform::runProgram("cmd.exe", {"/c", "chcp"});
    if (!r.ran) return std::nullopt;
    std::string last, current;
    for (char c : r.output) {
        if (std::isdigit(static_cast<unsigned char>(c))) {
            current += c;
        } else if (!current.empty()) {
            last = std::move(current);
            current.clear();
        }
    }
    if (!current.empty()) last = current;
    if (last.empty()) return std::nullopt;
    return last;
}

CheckLine checkSystem(const SelfCheckOptions& options, const std::string& url) {
    CheckLine line("系统", "system");
    for (auto& [k, v] : platform::systemFacts()) line.add(std::move(k), std::move(v));
    if (const auto cp = childConsoleCodePage()) line.add("cp.child", *cp);
    line.add("program", options.version);
    line.add("lobby", url);
    return line;
}

// --- the game's port rule ---------------------------------------------------

struct StandIn {
    const char* key;
    udp::endpoint at;  // port 0: the system picks one
    bool dualStack;
};

CheckLine checkPortRule(const asio::any_io_executor& loop) {
    CheckLine line("端口规则", "port-rule");
    line.add("rule", platform::bindRefusesSharedPort() ? "bind" : "table");
    const StandIn standIns[] = {
        {"v4any", {asio::ip::address_v4::any(), 0}, false},
        {"v6dual", {asio::ip::address_v6::any(), 0}, true},
        {"v4loop", {asio::ip::address_v4::loopback(), 0}, false},
    };
    for (const StandIn& s : standIns) {
        const std::string key = s.key;
        udp::socket game(loop);
        error_code ec;
        game.open(s.at.protocol(), ec);
        if (!ec) platform::keepFromChildren(static_cast<std::uintptr_t>(game.native_handle()));
        if (!ec && s.dualStack) game.set_option(asio::ip::v6_only(false), ec);
        if (!ec) game.bind(s.at, ec);
        if (ec) {
            // A system without IPv6 has no dual-stack game to model.
            line.add(key, "unavailable:" + errorText(ec));
            if (!s.dualStack) line.status = CheckStatus::fail;
            continue;
        }
        const std::uint16_t port = game.local_endpoint().port();
        line.add(key + ".port", std::to_string(port));
        const bool held = gameOpen(loop, port);
        line.add(key + ".held", held ? "taken" : "free");
        // What a plain bind of the loopback address beside the stand-in gets:
        // the system's sharing rule itself, which the decision must not rely on.
        {
            udp::socket beside(loop);
            error_code bindEc;
            beside.open(udp::v4(), bindEc);
            if (!bindEc) platform::keepFromChildren(static_cast<std::uintptr_t>(beside.native_handle()));
            if (!bindEc) beside.bind({asio::ip::address_v4::loopback(), port}, bindEc);
            line.add(key + ".bind127", bindEc ? "refused" : "granted");
        }
        game.close(ec);
        const bool freed = !gameOpen(loop, port);
        line.add(key + ".closed", freed ? "free" : "taken");
        if (!held || !freed) line.status = CheckStatus::fail;
    }
    return line;
}

// --- the game now -----------------------------------------------------------

CheckLine checkGame(const asio::any_io_executor& loop) {
    CheckLine line("游戏端口", "game");
    line.add("port", std::to_string(gamePort));
    line.add("state", gameOpen(loop, gamePort) ? "taken" : "free");
    const auto owners = platform::udpPortOwners(gamePort);
    if (!owners) {
        line.add("owners", "unknown");
        return line;
    }
    line.add("owners", std::to_string(owners->size()));
    for (std::size_t i = 0; i < owners->size(); ++i) {
        const std::string key = "owner." + std::to_string(i);
        line.add(key + ".pid", std::to_string((*owners)[i].pid));
        line.add(key + ".exe", (*owners)[i].executable);
    }
    return line;
}

// --- the installed version --------------------------------------------------

CheckLine checkVersion() {
    CheckLine line("安装版本", "bundle");
    const DetectReport r = detectReport();
    line.add("version", r.version);
    line.add("where", r.version.empty() ? "none" : r.besideExecutable ? "exe" : "steam");
    if (!r.folder.empty()) line.add("folder", r.folder);
    line.add("folders.tried", std::to_string(r.foldersTried));
    line.add("reg", r.registryRan ? "ran" : "absent");
    if (r.registryRan) line.add("reg.exit", std::to_string(r.registryExit));
    if (!r.steamPath.empty()) line.add("steam.path", r.steamPath);
    if (r.registryCodePage != 0) {
        line.add("reg.cp", std::to_string(r.registryCodePage));
        line.add("reg.raw", hex(r.registryRaw));
    }
    return line;
}

// --- the network path -------------------------------------------------------

// DNS and a TCP connection to the first hop: the proxy when the environment
// or the system's settings name one for the lobby, else the lobby; through a
// proxy, the tunnel to the lobby too. True when the lobby was reached.
asio::awaitable<bool> checkNetwork(const std::string& url, CheckLine& line) {
    const auto loop = co_await asio::this_coro::executor;
    line = CheckLine("网络", "network");
    const auto u = ws::parseUrl(url);
    if (!u) {
        line.status = CheckStatus::fail;
        line.add("error", "bad-url");
        co_return false;
    }
    ws::ProxyChoice proxy;
    {
        // Auto-detection may take its whole wait: the dial's deadline bounds it.
        Deadline deadline(loop, {}, connectTimeout);
        proxy = co_await ws::proxyChoice(url, &systemProxy, deadline.token());
    }
    line.add("proxy", proxy.unusable ? "unusable" : proxy.proxy.empty() ? "none" : proxy.proxy);
    line.add("proxy.source", ws::proxySourceName(proxy.source));
    if (proxy.unusable) {
        line.status = CheckStatus::fail;
        line.add("hop", "none");
        co_return false;
    }
    const std::string host = proxy.proxy.empty() ? u->host : proxy.host;
    const std::string port = proxy.proxy.empty() ? u->port : proxy.port;
    line.add("host", host);
    line.add("port", port);

    error_code ec;
    const auto dnsStart = SteadyClock::now();
    tcp::resolver::results_type answers;
    {
        Deadline deadline(loop, {}, stepTimeout);
        answers = co_await ws::resolve(host, port, deadline.token(), ec);
    }
    line.add("dns.ms", millis(SteadyClock::now() - dnsStart));
    if (ec) {
        line.status = CheckStatus::fail;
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
    for (const auto& a : answers) {
        tcp::socket sock(loop);
        sock.open(a.endpoint().protocol(), ec);
        if (ec) continue;
        platform::keepFromChildren(static_cast<std::uintptr_t>(sock.native_handle()));
        Deadline deadline(loop, {}, stepTimeout);
        auto guard = onStop(deadline.token(), [&sock]() noexcept {
            error_code ignored;
            sock.close(ignored);
        });
        const auto start = SteadyClock::now();
        co_await sock.async_connect(a.endpoint(), asio::redirect_error(asio::use_awaitable, ec));
        const auto took = SteadyClock::now() - start;
        if (deadline.cancelled()) ec = ws::Error::cancelled;
        if (!ec) {
            line.add("tcp", endpointText(a.endpoint()));
            line.add("tcp.ms", millis(took));
            bool reached = true;
            if (proxy.address) {
                const int status = co_await ws::openTunnel(sock, *u, *proxy.address, deadline.token(), ec);
                if (deadline.cancelled()) ec = ws::Error::cancelled;
                if (status != 0) line.add("proxy.status", std::to_string(status));
                if (ec) {
                    line.add("tunnel.error", errorText(ec));
                    line.status = CheckStatus::fail;
                    reached = false;
                }
            }
            line.add("hop", reached ? "lobby" : "proxy");
            error_code ignored;
            sock.close(ignored);
            co_return reached;
        }
        tried += (tried.empty() ? "" : ",") + endpointText(a.endpoint());
        line.add("tcp.error", errorText(ec));
    }
    line.add("tcp.tried", tried);
    line.add("hop", "none");
    line.status = CheckStatus::fail;
    co_return false;
}

// --- TLS, the lobby and keepalive -------------------------------------------

void addTlsFacts(const ws::TlsFacts& f, CheckLine& line) {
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
void addPostHandshake(const ws::TlsFacts& f, CheckLine& line) {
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

CheckLine keepAliveLine(std::optional<platform::KeepAliveSettings> read) {
    CheckLine line("保活", "keepalive");
    if (!read) {
        line.status = CheckStatus::skip;
        line.add("reason", "no-connection");
        return line;
    }
    const auto show = [&](const char* key, const std::optional<int>& v, std::optional<int> want) {
        line.add(key, v ? std::to_string(*v) : "unreported");
        if (v && want && *v != *want) line.status = CheckStatus::fail;
    };
    line.add("enabled", read->enabled ? yesNo(*read->enabled) : "unreported");
    if (read->enabled != true) line.status = CheckStatus::fail;
    show("idle.s", read->idleSeconds, lobbyKeepAliveIdleSeconds);
    show("interval.s", read->intervalSeconds, lobbyKeepAliveIntervalSeconds);
    show("count", read->count, lobbyKeepAliveProbes);
    if (read->userTimeoutMs) {
        show("user-timeout.ms", read->userTimeoutMs, std::nullopt);
    } else {
        // Windows: the bound on retransmissions that was set beside keepalive.
        show("maxrt.s", read->maxRetransmitSeconds,
             lobbyKeepAliveIdleSeconds + lobbyKeepAliveIntervalSeconds * lobbyKeepAliveProbes);
    }
    line.add("set", std::to_string(lobbyKeepAliveIdleSeconds) + "/" + std::to_string(lobbyKeepAliveIntervalSeconds) +
                        "/" + std::to_string(lobbyKeepAliveProbes));
    return line;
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
        print(keepAliveLine(std::nullopt));
        co_return false;
    }

    auto facts = std::make_shared<ws::TlsFacts>();
    lobbySocketSeen = false;
    Deadline connect(loop, {}, connectTimeout);
    const auto start = SteadyClock::now();
    ws::DialResult dialed = co_await ws::dial(url, connect.token(), &platform::secureRandom, &platform::keepFromChildren,
                                              &keepLobbyAliveAndNote, facts, &systemProxy);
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
        print(keepAliveLine(std::nullopt));
        co_return false;
    }
    connect.release();

    std::optional<platform::KeepAliveSettings> keepAlive;
    if (lobbySocketSeen) keepAlive = platform::keepAliveSettings(lobbySocket);

    // Held without a read of our own: whatever came meanwhile (TLS 1.3
    // tickets, key updates) is read by the close below, which reads until
    // the lobby's close frame.
    asio::steady_timer hold(loop, options.hold);
    error_code ignored;
    co_await hold.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    lobbyLine.add("hold.ms", std::to_string(options.hold.count()));
    const auto closeStart = SteadyClock::now();
    {
        Deadline closing(loop, {}, stepTimeout);
        co_await dialed.connection->close(closeNormal, "", closing.token());
    }
    lobbyLine.add("close.sent", std::to_string(closeNormal));
    const std::uint16_t peerCode = dialed.connection->peerCloseCode();
    lobbyLine.add("close.peer", peerCode == 0 ? "none" : std::to_string(peerCode));
    lobbyLine.add("close.ms", millis(SteadyClock::now() - closeStart));
    addPostHandshake(*facts, lobbyLine);
    if (peerCode != closeNormal) lobbyLine.status = CheckStatus::fail;
    print(lobbyLine);

    const CheckLine ka = keepAliveLine(keepAlive);
    print(ka);
    co_return lobbyLine.status == CheckStatus::ok && ka.status == CheckStatus::ok;
}

// --- closing sockets with pending operations --------------------------------

struct Pending {
    bool done = false;
    error_code ec;
    SteadyClock::time_point at;
};

// How a pending operation ended after the close at closedAt.
std::string outcome(const Pending& p, SteadyClock::time_point closedAt) {
    if (!p.done) return "pending";
    return errorText(p.ec) + "@" + millis(p.at - closedAt);
}

// A loopback connection whose silent end never reads; our end's send and
// receive buffers are small, so that a send soon waits for room.
struct Pair {
    explicit Pair(const asio::any_io_executor& ex) : listener(ex), ours(ex), silent(ex) {}
    tcp::acceptor listener;
    tcp::socket ours, silent;  // silent never reads
};

asio::awaitable<bool> openPair(Pair& p) {
    error_code ec;
    p.listener.open(tcp::v4(), ec);
    if (!ec) platform::keepFromChildren(static_cast<std::uintptr_t>(p.listener.native_handle()));
    if (!ec) p.listener.set_option(asio::socket_base::receive_buffer_size(closeProbeBuffer), ec);
    if (!ec) p.listener.bind({asio::ip::address_v4::loopback(), 0}, ec);
    if (!ec) p.listener.listen(1, ec);
    if (!ec) p.ours.open(tcp::v4(), ec);
    if (!ec) platform::keepFromChildren(static_cast<std::uintptr_t>(p.ours.native_handle()));
    if (!ec) p.ours.set_option(asio::socket_base::send_buffer_size(closeProbeBuffer), ec);
    if (ec) co_return false;
    co_await p.ours.async_connect(p.listener.local_endpoint(), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
    co_await p.listener.async_accept(p.silent, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) platform::keepFromChildren(static_cast<std::uintptr_t>(p.silent.native_handle()));
    co_return !ec;
}

asio::awaitable<void> sleepFor(SteadyClock::duration d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    error_code ignored;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

// One case: a receive pending (and, with stuckSend, a send that waits for
// room beside it), then the socket closed, cancelled first or not.
// Returns how the receive and the send ended ("pending" when they had not
// within closePatience), or "unavailable" when the case could not be set up.
asio::awaitable<std::pair<std::string, std::string>> closeCase(bool stuckSend, bool cancelFirst) {
    const auto loop = co_await asio::this_coro::executor;
    Pair p(loop);
    if (!co_await openPair(p)) co_return std::pair<std::string, std::string>{"unavailable", ""};
    auto received = std::make_shared<Pending>();
    auto sent = std::make_shared<Pending>();
    auto readBuffer = std::make_shared<std::array<char, 256>>();
    p.ours.async_read_some(asio::buffer(*readBuffer), [received, readBuffer](const error_code& e, std::size_t) {
        received->done = true;
        received->ec = e;
        received->at = SteadyClock::now();
    });
    auto chunk = std::make_shared<std::vector<char>>(closeProbeChunk, 'x');
    if (stuckSend) {
        for (int i = 0;; ++i) {
            if (i == maxStuckSends) co_return std::pair<std::string, std::string>{"unavailable", "never-stuck"};
            auto one = std::make_shared<Pending>();
            asio::async_write(p.ours, asio::buffer(*chunk), [one, chunk](const error_code& e, std::size_t) {
                one->done = true;
                one->ec = e;
                one->at = SteadyClock::now();
            });
            co_await sleepFor(sendStuck);
            if (!one->done) {
                sent = one;
                break;
            }
        }
    }
    error_code ignored;
    const auto closedAt = SteadyClock::now();
    if (cancelFirst) p.ours.cancel(ignored);
    p.ours.close(ignored);
    for (auto waited = SteadyClock::duration::zero(); waited < closePatience; waited += std::chrono::milliseconds(10)) {
        if (received->done && (!stuckSend || sent->done)) break;
        co_await sleepFor(std::chrono::milliseconds(10));
    }
    std::pair<std::string, std::string> result{outcome(*received, closedAt), stuckSend ? outcome(*sent, closedAt) : ""};
    // Whatever is still pending ends with the silent end, or with the process.
    p.silent.close(ignored);
    co_return result;
}

asio::awaitable<CheckLine> checkClose() {
    CheckLine line("关闭套接字", "close");
    struct Case {
        const char* key;
        bool stuckSend;
        bool cancelFirst;
        bool programsWay;  // how the program's streams close with both pending
    };
    for (const Case c : {Case{"alone", false, false, false}, Case{"beside-send", true, false, false},
                         Case{"cancel-first", true, true, true}}) {
        const auto [received, sent] = co_await closeCase(c.stuckSend, c.cancelFirst);
        line.add(std::string(c.key) + ".recv", received);
        if (c.stuckSend) line.add(std::string(c.key) + ".send", sent);
        const bool pending = received == "pending" || sent == "pending";
        if (received == "unavailable" || (c.programsWay && pending)) line.status = CheckStatus::fail;
    }
    co_return line;
}

asio::awaitable<int> runChecks(const SelfCheckOptions& options) {
    const auto loop = co_await asio::this_coro::executor;
    const std::string url = options.url.empty() ? std::string(lobbyURL) : options.url;
    platform::writeOutput("# Kestrune 联机助手 自检 self-check " + options.version + "\n");
    bool allOk = true;
    const auto report = [&allOk](const CheckLine& line) {
        print(line);
        allOk = allOk && line.status == CheckStatus::ok;
    };
    report(checkSystem(options, url));
    report(checkPortRule(loop));
    report(checkGame(loop));
    report(checkVersion());
    CheckLine network;
    const bool reachable = co_await checkNetwork(url, network);
    report(network);
    const bool lobbyOk = co_await checkLobby(options, url, reachable);
    allOk = allOk && lobbyOk;
    report(co_await checkClose());
    platform::writeOutput(std::string("# ") + (allOk ? "全部通过 all passed" : "有检查未通过 some checks failed") +
                          "; exit " + (allOk ? "0" : "1") + "\n");
    co_return allOk ? 0 : 1;
}

}  // namespace

int selfCheck(const SelfCheckOptions& options) {
    // Never destroyed: its destructor would wait for the resolver's thread,
    // which a stuck system resolver holds, and for operations that a closed
    // socket never completes (Wine's stuck send). The process ends next.
    auto* io = new asio::io_context;
    int status = 1;
    asio::co_spawn(*io, runChecks(options), [&status, io](std::exception_ptr e, int result) {
        if (!e) status = result;
        io->stop();
    });
    io->run();
    return status;
}

}  // namespace kestrune::host
