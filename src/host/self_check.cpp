/*
 * Runs the checks one after another in a single coroutine, prints their results and folds them
 * into one exit status. The order matters in one place: whether the network check reached the
 * lobby's address is passed to the lobby check. A failed check does not stop the later ones.
 */
#include "host/self_check.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "host/build_config.hpp"
#include "platform/platform.hpp"
#include "ws/error.hpp"

namespace kestrune::host {

namespace asio = boost::asio;
using boost::system::error_code;

namespace selfcheck {

void print(const CheckLine& line) { platform::writeOutput(formatCheckLine(line) + "\n"); }

std::string yesNo(bool v) { return v ? "yes" : "no"; }

// Milliseconds with one decimal, cut and not rounded: 12345 microseconds give 123 tenths, printed
// as "12.3".
std::string millis(std::chrono::steady_clock::duration d) {
    const auto tenths = std::chrono::duration_cast<std::chrono::microseconds>(d).count() / 100;
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

// Codes of the ws category become fixed words. Other categories, and ws values without a case,
// fall through to name and number, such as "asio.misc:2".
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

}  // namespace selfcheck

namespace {

using namespace selfcheck;

asio::awaitable<int> runChecks(const SelfCheckOptions& options) {
    const auto loop = co_await asio::this_coro::executor;
    const std::string url = options.url.empty() ? std::string(lobbyURL) : options.url;
    platform::writeOutput("# Kestrune 联机助手 自检 self-check " + options.version + "\n");
    bool allOk = true;
    const auto report = [&allOk](const CheckLine& line) {
        print(line);
        // Once false, allOk stays false. A skipped check counts against the result just as a
        // failed one does.
        allOk = allOk && line.status == CheckStatus::ok;
    };
    report(checkSystem(options, url));
    report(checkPortRule(loop));
    report(checkGame(loop));
    report(checkVersion());
    CheckLine network;
    const bool reachable = co_await checkNetwork(url, network);
    report(network);
    // Awaited before the && below, so the lobby check runs even if an earlier one failed. Only its
    // verdict comes back here, not a line for report().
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
    // Stays 1 if a check throws, since the completion handler takes the result only without an
    // exception.
    int status = 1;
    asio::co_spawn(*io, runChecks(options), [&status, io](std::exception_ptr e, int result) {
        if (!e) status = result;
        // Operations still pending would otherwise keep run() from returning.
        io->stop();
    });
    io->run();
    return status;
}

}  // namespace kestrune::host
