#include "selfcheck/self_check.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <stdexcept>

#include "async/error.hpp"
#include "host/build_config.hpp"
#include "platform/platform.hpp"

namespace kestrune::selfcheck {

namespace asio = boost::asio;
using boost::system::error_code;

void print(const CheckLine& line) {
    std::string text = formatCheckLine(line) + "\n";
    if (line.status == CheckStatus::fail) {
        text += "# " + std::string(failureHint(line)) + "\n";
    } else if (const std::string_view note = passNote(line); !note.empty()) {
        text += "# " + std::string(note) + "\n";
    }
    platform::writeOutput(text);
}

std::string yesNo(bool v) { return v ? "yes" : "no"; }

std::string millis(std::chrono::steady_clock::duration d) {
    const auto tenths = std::chrono::duration_cast<std::chrono::microseconds>(d).count() / 100;
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

std::string errorText(const error_code& ec) {
    if (ec.category() == async::errorCategory()) {
        switch (static_cast<async::Error>(ec.value())) {
            case async::Error::cancelled: return "timeout";
            case async::Error::closed: return "closed";
            case async::Error::closing: return "closing";
            case async::Error::peerClosed: return "peer-closed";
            case async::Error::protocol: return "protocol";
            case async::Error::messageTooBig: return "message-too-big";
            case async::Error::badUrl: return "bad-url";
            case async::Error::handshake: return "handshake";
            case async::Error::badStatus: return "refused";
            case async::Error::proxy: return "proxy";
            case async::Error::random: return "random";
            case async::Error::tls: return "tls";
            case async::Error::certificate: return "certificate";
            case async::Error::proxyRefused: return "proxy-refused";
        }
    }
    return std::string(ec.category().name()) + ":" + std::to_string(ec.value());
}


namespace {


constexpr std::string_view abortedLead = "# 自检中断 aborted: ";

// Test builds only: KESTRUNE_TEST_SELF_CHECK_THROW=<name> makes that check
// throw as it starts, as a fault of ours would.
void faultForTest([[maybe_unused]] std::string_view name) {
#ifdef KESTRUNE_TEST_HOOKS
    if (platform::environment("KESTRUNE_TEST_SELF_CHECK_THROW") == name) {
        throw std::runtime_error("test fault in " + std::string(name));
    }
#endif
}

// The reason an aborted report gives: the fault's own words where it has
// some, on one line.
std::string faultText(std::exception_ptr e) {
    std::string text = "unknown fault";
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        if (x.what() != nullptr && *x.what() != '\0') text = x.what();
    } catch (...) {
    }
    for (char& c : text) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    return text;
}

asio::awaitable<int> runChecks(const SelfCheckOptions& options) {
    const auto loop = co_await asio::this_coro::executor;
    const std::string url = options.url.empty() ? std::string(host::lobbyURL) : options.url;
    platform::writeOutput("# Kestrune 联机助手 自检 self-check " + options.version + "\n");
    bool allOk = true;
    const auto report = [&allOk](const CheckLine& line) {
        print(line);
        allOk = allOk && line.status == CheckStatus::ok;
    };
    faultForTest("system");
    report(checkSystem(options, url));
    faultForTest("port-rule");
    report(checkPortRule(loop));
    faultForTest("game");
    report(checkGame(loop));
    faultForTest("bundle");
    report(checkVersion());
    faultForTest("network");
    CheckLine network;
    const bool reachable = co_await checkNetwork(url, network);
    report(network);
    faultForTest("lobby");
    const bool lobbyOk = co_await checkLobby(options, url, reachable);
    allOk = allOk && lobbyOk;
    faultForTest("close");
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
    // A check that throws, or a loop that ends before the report does, ends
    // the report with the aborted line and status 1, never in silence.
    auto* io = new asio::io_context;
    std::optional<int> status;
    std::string aborted;
    asio::co_spawn(*io, runChecks(options), [&status, &aborted, io](std::exception_ptr e, int result) {
        if (e) {
            aborted = faultText(e);
        } else {
            status = result;
        }
        io->stop();
    });
    try {
        io->run();
    } catch (...) {
        aborted = faultText(std::current_exception());
    }
    if (!status && aborted.empty()) aborted = "the checks ended early";
    if (!aborted.empty()) {
        platform::writeOutput(std::string(abortedLead) + aborted + "\n");
        return 1;
    }
    return *status;
}

}  // namespace kestrune::selfcheck
