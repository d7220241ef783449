// How this system ends the operations pending on a socket that is closed,
// which the program's streams rely on when a room ends.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <array>
#include <memory>
#include <vector>

#include "async/cancel.hpp"
#include "platform/platform.hpp"
#include "selfcheck/self_check.hpp"

namespace kestrune::selfcheck {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using SteadyClock = std::chrono::steady_clock;

namespace {

// A send that has not completed this long after it started waits for room.
constexpr std::chrono::milliseconds sendStuck{300};
// How long a pending operation may take to complete after its socket closes.
constexpr std::chrono::milliseconds closePatience{1000};
constexpr int closeProbeBuffer = 4096;
constexpr std::size_t closeProbeChunk = 64 * 1024;
constexpr int maxStuckSends = 512;
// The whole check: three cases take a few seconds; a system where a send
// never waits for room would otherwise try for minutes.
constexpr std::chrono::seconds closeCheckLimit{15};
constexpr std::string_view timedOut = "timeout";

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
    // Bound to loopback before the connect: on Windows, Asio's ConnectEx
    // would otherwise bind it to the wildcard address first.
    if (!ec) p.ours.bind({asio::ip::address_v4::loopback(), 0}, ec);
    if (ec) co_return false;
    co_await p.ours.async_connect(p.listener.local_endpoint(), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
    co_await p.listener.async_accept(p.silent, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) platform::keepFromChildren(static_cast<std::uintptr_t>(p.silent.native_handle()));
    co_return !ec;
}

// False when stop came first.
asio::awaitable<bool> sleepFor(SteadyClock::duration d, const std::stop_token& stop) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    auto wake = async::onStop(stop, [&t]() noexcept { t.cancel(); });
    error_code ignored;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    co_return !stop.stop_requested();
}

// One case: a receive pending (and, with stuckSend, a send that waits for
// room beside it), then the socket closed, cancelled first or not.
// Returns how the receive and the send ended ("pending" when they had not
// within closePatience), "unavailable" when the case could not be set up, or
// "timeout" when stop came first.
asio::awaitable<std::pair<std::string, std::string>> closeCase(bool stuckSend, bool cancelFirst,
                                                               const std::stop_token& stop) {
    using Result = std::pair<std::string, std::string>;
    const Result stopped{std::string(timedOut), stuckSend ? std::string(timedOut) : ""};
    const auto loop = co_await asio::this_coro::executor;
    Pair p(loop);
    // Closing the three sockets wakes whatever of the case is pending.
    auto closeAll = async::onStop(stop, [&p]() noexcept {
        error_code ignored;
        p.listener.close(ignored);
        p.ours.close(ignored);
        p.silent.close(ignored);
    });
    const bool opened = co_await openPair(p);
    if (stop.stop_requested()) co_return stopped;
    if (!opened) co_return Result{"unavailable", ""};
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
            if (i == maxStuckSends) co_return Result{"unavailable", "never-stuck"};
            auto one = std::make_shared<Pending>();
            asio::async_write(p.ours, asio::buffer(*chunk), [one, chunk](const error_code& e, std::size_t) {
                one->done = true;
                one->ec = e;
                one->at = SteadyClock::now();
            });
            if (!co_await sleepFor(sendStuck, stop)) co_return stopped;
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
        if (!co_await sleepFor(std::chrono::milliseconds(10), stop)) co_return stopped;
    }
    Result result{outcome(*received, closedAt), stuckSend ? outcome(*sent, closedAt) : ""};
    // Whatever is still pending ends with the silent end, or with the process.
    p.silent.close(ignored);
    co_return result;
}

}  // namespace

asio::awaitable<CheckLine> checkClose() {
    CheckLine line("关闭套接字", "close");
    async::Deadline limit(co_await asio::this_coro::executor, {}, closeCheckLimit);
    struct Case {
        const char* key;
        bool stuckSend;
        bool cancelFirst;
        bool programsWay;  // how the program's streams close with both pending
    };
    for (const Case c : {Case{"alone", false, false, false}, Case{"beside-send", true, false, false},
                         Case{"cancel-first", true, true, true}}) {
        const auto [received, sent] = co_await closeCase(c.stuckSend, c.cancelFirst, limit.token());
        line.add(std::string(c.key) + ".recv", received);
        if (c.stuckSend) line.add(std::string(c.key) + ".send", sent);
        const bool pending = received == "pending" || sent == "pending";
        if (received == "unavailable" || received == timedOut || (c.programsWay && pending)) {
            line.status = CheckStatus::fail;
        }
    }
    co_return line;
}

}  // namespace kestrune::selfcheck
