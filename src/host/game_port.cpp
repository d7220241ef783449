#include "host/game_port.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <utility>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/cancel.hpp"
#include "async/off_loop.hpp"
#include "host/task.hpp"
#include "platform/platform.hpp"

namespace kestrune::host {

namespace asio = boost::asio;
using boost::system::error_code;

bool loopbackPortHeld(const std::optional<std::vector<platform::UdpEndpoint>>& table, std::uint16_t port) {
    if (!table) return true;
    constexpr std::array<std::uint8_t, 4> any4{0, 0, 0, 0};
    constexpr std::array<std::uint8_t, 4> loopback4{127, 0, 0, 1};
    constexpr std::array<std::uint8_t, 12> mappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    const auto reachesLoopback4 = [&](std::span<const std::uint8_t, 4> a) {
        return std::ranges::equal(a, any4) || std::ranges::equal(a, loopback4);
    };
    return std::ranges::any_of(*table, [&](const platform::UdpEndpoint& e) {
        if (e.port != port) return false;
        const std::span<const std::uint8_t, 16> a(e.address);
        if (!e.v6) return reachesLoopback4(a.first<4>());
        if (std::ranges::all_of(a, [](std::uint8_t b) { return b == 0; })) return true;
        return std::ranges::equal(a.first<12>(), mappedPrefix) && reachesLoopback4(a.last<4>());
    });
}

bool tableSaysHeld(std::uint16_t port) {
    // The IPv6 table is read only when the IPv4 one does not settle it.
    return loopbackPortHeld(platform::udpEndpoints(false), port) ||
           loopbackPortHeld(platform::udpEndpoints(true), port);
}

bool gameOpen(const asio::any_io_executor& loop, std::uint16_t port) {
    // Not even a probe's bind where the system would grant it beside the
    // game: the probe would take the game's datagrams while it is bound.
    if (!platform::bindRefusesSharedPort()) return tableSaysHeld(port);
    // On the program's own loop, whose reactor exists already: a context of
    // its own would hold a second reactor's descriptors for good. The probe
    // never waits, so its callers may hold the app lock.
    asio::ip::udp::socket probe(loop);
    error_code ec;
    probe.open(asio::ip::udp::v4(), ec);
    if (ec) return true;
    platform::keepFromChildren(static_cast<std::uintptr_t>(probe.native_handle()));
    probe.bind({asio::ip::address_v4::loopback(), port}, ec);
    if (ec) return true;
    probe.close(ec);
    return false;
}

// Everything of the reads lives here and is touched only on the loop's
// thread; the reads' own threads see none of it (async::checkOffLoop hands back
// only their verdicts).
struct GamePortCheck::Shared {
    Shared(std::stop_token r, std::function<bool()> t, PortReadOptions o)
        : root(std::move(r)), tableRead(std::move(t)), options(std::move(o)) {}

    // One read of the table and the tasks that wait for its answer.
    struct Round {
        explicit Round(std::uint64_t n) : number(n) {}
        std::uint64_t number;
        bool done = false;
        std::optional<bool> held;  // none: the read could not run, or gave up
        std::vector<async::Wakeup*> waiters;
    };
    // The newest answer: that of the latest read, or "taken" for a read
    // that some ask gave up on. Answers are ordered by their read, and
    // within one read the table's own answer comes after a give-up.
    struct Answer {
        bool held;
        std::uint64_t read;
        std::chrono::steady_clock::time_point at;  // when it came back, or was given up
        bool real = true;                          // false: given up on, read as taken
    };

    std::stop_token root;
    std::function<bool()> tableRead;  // empty: a bind settles it
    PortReadOptions options;
    std::uint64_t rounds = 0;         // the number of the latest round made
    std::shared_ptr<Round> running;   // the read in progress
    std::shared_ptr<Round> next;      // waiting for it, to begin when it ends
    std::optional<Answer> newest;
    std::optional<Answer> newestRead;
    bool reading = false;             // the task that runs the rounds is started
    // Alive for as long as a read's thread holds what it was given, which it
    // frees the moment the system returns: while it has not expired, a read
    // that gave up is still in the table.
    std::weak_ptr<const bool> inTable;

    static bool newer(std::uint64_t read, bool real, std::uint64_t thanRead, bool thanReal) {
        return read != thanRead ? read > thanRead : real && !thanReal;
    }
    // Keeps answer when it is newer than the one kept; the table's own
    // answers also serve as recent ones (newestRead), give-ups never.
    void note(const Answer& answer) {
        if (!newest || newer(answer.read, answer.real, newest->read, newest->real)) newest = answer;
        if (answer.real && (!newestRead || answer.read > newestRead->read)) newestRead = answer;
    }

    static void finish(Round& round, std::optional<bool> held) {
        round.done = true;
        round.held = held;
        for (async::Wakeup* w : round.waiters) w->notify();
    }

    std::shared_ptr<Round> queued() {
        if (!next) next = std::make_shared<Round>(++rounds);
        return next;
    }
};

// Runs the rounds one after another until none waits, each read on a thread
// of its own: the table read blocks in the system for as long as it takes
// (GetExtendedUdpTable; tens of milliseconds under Wine), and nothing of the
// relay may wait for it. The thread gets a copy of the read, nothing else.
asio::awaitable<void> GamePortCheck::runReads(std::shared_ptr<Shared> s) {
    struct Done {
        Shared& s;
        ~Done() {
            s.reading = false;
            // A stop of root leaves nothing waiting: every waiter stops too.
            for (auto* round : {s.running.get(), s.next.get()}) {
                if (round != nullptr) Shared::finish(*round, std::nullopt);
            }
            s.running.reset();
            s.next.reset();
        }
    } done{*s};
    const auto ex = co_await asio::this_coro::executor;
    while (s->next && !s->root.stop_requested()) {
        s->running = std::exchange(s->next, nullptr);
        std::optional<bool> held;
        // A read that gave up may still be in the table, and another thread
        // beside it would only block as well: until it returns, the port
        // reads as taken without one.
        if (s->inTable.expired()) {
            auto ticket = std::make_shared<const bool>(true);
            s->inTable = ticket;
            // Named, not a temporary of the awaited call: GCC 12 destroys a
            // lambda temporary there twice, and the ticket's count with it.
            std::function<bool()> read = [read = s->tableRead, ticket = std::move(ticket)] { return read(); };
            async::Deadline limit(ex, s->root, s->options.limit);
            error_code ec;
            const bool h = co_await async::checkOffLoop(std::move(read), limit.token(), ec);
            if (!ec) held = h;
        }
        // What the waiters are told is the newest answer there is, a give-up too.
        s->note(Shared::Answer{held.value_or(true), s->running->number, s->options.now(), held.has_value()});
        Shared::finish(*s->running, held);
        s->running.reset();
    }
}

GamePortCheck::GamePortCheck(const asio::any_io_executor& loop, std::stop_token root, std::uint16_t port)
    : GamePortCheck(loop, std::move(root), port,
                    platform::bindRefusesSharedPort() ? std::function<bool()>()
                                                      : std::function<bool()>([port] { return tableSaysHeld(port); })) {}

GamePortCheck::GamePortCheck(const asio::any_io_executor& loop, std::stop_token root, std::uint16_t port,
                             std::function<bool()> tableRead, PortReadOptions options)
    : loop_(loop),
      port_(port),
      shared_(std::make_shared<Shared>(std::move(root), std::move(tableRead), std::move(options))) {}

void GamePortCheck::startReads() {
    Shared& s = *shared_;
    if (s.reading) return;
    // Set once the task is queued: if it cannot be, the next ask tries again.
    startTask(loop_, runReads(shared_));
    s.reading = true;
}

asio::awaitable<PortAnswer> GamePortCheck::read(Fresh fresh) {
    Shared& s = *shared_;
    if (!s.tableRead) co_return PortAnswer{};
    if (s.root.stop_requested()) co_return PortAnswer{true, s.rounds, true};
    if (fresh == Fresh::recent && s.newestRead && s.options.now() - s.newestRead->at < s.options.recent) {
        // Answered at once; the read begun now serves the asks to come. A
        // give-up since then is newer, and decide() takes it.
        if (!s.running) {
            s.queued();
            startReads();
        }
        co_return PortAnswer{s.newestRead->held, s.newestRead->read};
    }
    std::shared_ptr<Shared::Round> round;
    if (fresh == Fresh::recent && s.running) {
        round = s.running;
    } else {
        round = s.queued();
        startReads();
    }
    const auto ex = co_await asio::this_coro::executor;
    async::Wakeup wake(ex);
    round->waiters.push_back(&wake);
    // Leaves the round on every way out, also when the loop is torn down
    // with this task.
    struct Leave {
        Shared::Round& round;
        async::Wakeup* wake;
        ~Leave() { std::erase(round.waiters, wake); }
    } leave{*round, &wake};
    // The limit is this ask's, armed now: an ask queued behind a slow read
    // waits no longer than one that began it.
    async::Deadline limit(ex, s.root, s.options.limit);
    while (!round->done && !limit.cancelled()) co_await wake.wait(limit.token());
    if (round->done) co_return PortAnswer{round->held.value_or(true), round->number, !round->held.has_value()};
    s.note(Shared::Answer{true, round->number, s.options.now(), false});
    co_return PortAnswer{true, round->number, true};
}

bool GamePortCheck::decide(const PortAnswer& answer) const {
    if (!answer.held) return gameOpen(loop_, port_);
    const Shared& s = *shared_;
    if (s.newest && Shared::newer(s.newest->read, s.newest->real, answer.read, !answer.gaveUp)) return s.newest->held;
    return *answer.held;
}

asio::awaitable<void> watchGame(std::stop_token root, App& app, WatchOptions options) {
    const auto loop = co_await asio::this_coro::executor;
    const std::shared_ptr<GamePortCheck> check =
        options.check ? options.check : std::make_shared<GamePortCheck>(loop, root, options.port);
    int misses = 0;
    auto next = options.clock.now() + options.period;
    while (!root.stop_requested()) {
        co_await options.clock.sleepUntil(next, root);
        if (root.stop_requested()) break;
        // Ticks missed while the check waited are dropped, not made up.
        const auto now = options.clock.now();
        do next += options.period;
        while (next <= now);

        {
            AppLock lock(app);
            if (!app.uiState.Active) {
                misses = 0;
                continue;
            }
        }
        // The port as it is after the tick. Where a bind settles it, this
        // returns at once and the probe below runs under the same hold as
        // the decision, as it always has.
        const PortAnswer answer = co_await check->read(Fresh::afterAsking);
        if (root.stop_requested()) break;
        // The state may have moved while the table was read: the decision
        // and any stop are made on what it is now, under one hold.
        AppLock lock(app);
        if (!app.uiState.Active) {
            misses = 0;
        } else if (check->decide(answer)) {
            misses = 0;
        } else if (++misses >= missThreshold) {
            app.stop(offlineText);
        }
    }
}

}  // namespace kestrune::host
