#include "room/system_proxy.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <algorithm>
#include <atomic>
#include <iterator>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "async/cancel.hpp"
#include "dial/proxy_rules.hpp"
#include "host/task.hpp"

namespace kestrune::room {

namespace asio = boost::asio;
using TimePoint = std::chrono::steady_clock::time_point;

namespace {

// WinHTTP's own bound on each step of a script's download, inside scriptWait.
constexpr int scriptStepTimeoutMs = 4000;

// One resolution, shared by the loop and the thread that runs it. The thread
// owns copies of what it needs; it hands back only its answer, and wakes the
// tasks that wait for it through their own executors (Asio's scheduler
// keeps its lock, so posting from another thread is safe).
struct Resolution {
    std::string key;  // the settings and URL it answers for
    TimePoint startedAt;
    std::mutex mu;
    bool finished = false;
    TimePoint finishedAt;
    platform::ScriptProxyAnswer answer;
    struct Waiter {
        asio::any_io_executor loop;
        std::shared_ptr<async::Wakeup> wake;  // touched only on its loop
    };
    std::vector<Waiter> waiters;
};

}  // namespace

struct SystemProxyResolver::State {
    explicit State(SystemProxyOptions o) : options(std::move(o)) {}
    SystemProxyOptions options;
    std::shared_ptr<Resolution> latest;  // only the loop's thread touches it
    int started = 0;
    std::shared_ptr<std::atomic<int>> running = std::make_shared<std::atomic<int>>(0);
};

namespace {

using State = SystemProxyResolver::State;

void startResolution(State& s, const std::shared_ptr<Resolution>& r, std::string url, bool autoDetect,
                     std::string scriptUrl, bool uncached) {
    ++s.started;
    ++*s.running;
    try {
        std::thread([r, resolve = s.options.resolve, now = s.options.clock.now, running = s.running,
                     url = std::move(url), autoDetect, scriptUrl = std::move(scriptUrl), uncached] {
            platform::ScriptProxyAnswer answer = resolve(url, autoDetect, scriptUrl, scriptStepTimeoutMs, uncached);
            --*running;
            std::lock_guard lock(r->mu);
            r->finished = true;
            r->finishedAt = now();
            r->answer = std::move(answer);
            for (const Resolution::Waiter& w : r->waiters) asio::post(w.loop, [wake = w.wake] { wake->notify(); });
        }).detach();
    } catch (const std::system_error&) {
        --*s.running;
        std::lock_guard lock(r->mu);
        r->finished = true;  // no thread: no answer, so no proxy from the script
        r->finishedAt = s.options.clock.now();
    }
}

// Whether r may answer an ask for key now. A resolution still running for
// the same settings is waited for rather than joined by a second thread
// (WinHTTP's discovery cannot be cancelled), until it has run longer than
// an answer lives while fewer than maxResolutions run; a finished one only
// while its answer is an answer, and a fresh one.
bool serves(const State& s, Resolution& r, const std::string& key) {
    if (r.key != key) return false;
    const TimePoint now = s.options.clock.now();
    std::lock_guard lock(r.mu);
    if (!r.finished) return now - r.startedAt < s.options.answerLifetime || *s.running >= maxResolutions;
    return r.answer.ok && now - r.finishedAt < s.options.answerLifetime;
}

// The answer of auto-detection or the script for url, or nullopt when it
// failed or has not come within the wait of the ask.
asio::awaitable<std::optional<platform::ScriptProxyAnswer>> scriptAnswer(std::shared_ptr<State> state, std::string url,
                                                                         const platform::UserProxySettings& settings,
                                                                         std::stop_token token) {
    State& s = *state;
    const std::string key = (settings.autoDetect ? "auto " : "script ") + settings.scriptUrl + " " + url;
    if (!s.latest || !serves(s, *s.latest, key)) {
        // After a failure WinHTTP is asked past its own caches too, where it
        // keeps them: the script that could not be fetched may be there now.
        bool uncached = false;
        if (s.latest && s.latest->key == key) {
            std::lock_guard lock(s.latest->mu);
            uncached = s.latest->finished && !s.latest->answer.ok;
        }
        auto fresh = std::make_shared<Resolution>();
        fresh->key = key;
        fresh->startedAt = s.options.clock.now();
        s.latest = fresh;
        startResolution(s, fresh, url, settings.autoDetect, settings.scriptUrl, uncached);
    }
    const std::shared_ptr<Resolution> r = s.latest;
    const auto ex = co_await asio::this_coro::executor;
    auto wake = std::make_shared<async::Wakeup>(ex);
    {
        std::lock_guard lock(r->mu);
        r->waiters.push_back({ex, wake});
    }
    // Leaves the list on every way out, also when the loop is torn down with this task.
    struct Leave {
        Resolution& r;
        const async::Wakeup* wake;
        ~Leave() {
            std::lock_guard lock(r.mu);
            std::erase_if(r.waiters, [this](const Resolution::Waiter& w) { return w.wake.get() == wake; });
        }
    } leave{*r, wake.get()};

    // Each ask waits at most its wait, on the lookup's clock: a publish never
    // waits longer for a slow discovery, and one that ran out of time leaves
    // the answer, when it comes, to the publishes after it.
    auto waitOver = std::make_shared<bool>(false);
    async::Context sleeping(token);
    struct StopSleeping {
        async::Context& c;
        ~StopSleeping() { c.cancel(); }
    } stopSleeping{sleeping};
    host::startTask(ex, [](host::Clock clock, TimePoint until, std::stop_token stop, std::shared_ptr<async::Wakeup> wake,
                     std::shared_ptr<bool> over) -> asio::awaitable<void> {
        co_await clock.sleepUntil(until, stop);
        *over = true;
        wake->notify();
    }(s.options.clock, s.options.clock.now() + s.options.wait, sleeping.token(), wake, waitOver));
    for (;;) {
        {
            std::lock_guard lock(r->mu);
            if (r->finished) {
                if (!r->answer.ok) co_return std::nullopt;
                co_return r->answer;
            }
        }
        if (*waitOver || token.stop_requested()) co_return std::nullopt;
        co_await wake->wait(token);
    }
}

}  // namespace

SystemProxyResolver::SystemProxyResolver(SystemProxyOptions options)
    : state_(std::make_shared<State>(std::move(options))) {}

int SystemProxyResolver::started() const { return state_->started; }
int SystemProxyResolver::running() const { return *state_->running; }

asio::awaitable<dial::SystemProxy> SystemProxyResolver::lookup(const ws::Url& url, std::stop_token token) {
    const std::shared_ptr<State> state = state_;
    const ws::Url target = url;
    dial::SystemProxy out;
    const std::optional<platform::UserProxySettings> settings = state->options.settings();
    if (!settings) co_return out;
    if (settings->autoDetect || !settings->scriptUrl.empty()) {
        // WinHTTP resolves http and https URLs; a secure WebSocket URL is an https one.
        const std::string httpsUrl = "https://" + target.hostHeader() + target.target;
        const auto answer = co_await scriptAnswer(state, httpsUrl, *settings, token);
        if (answer) {
            out.source = dial::ProxySource::pac;
            std::vector<std::optional<ws::ProxyAddress>> proxies = dial::scriptProxies(answer->proxy);
            out.proxy = std::move(proxies.front());
            out.fallbacks.assign(std::make_move_iterator(proxies.begin() + 1), std::make_move_iterator(proxies.end()));
            co_return out;
        }
    }
    if (!settings->proxy.empty()) {
        out.source = dial::ProxySource::system;
        if (!dial::bypassedBy(settings->bypass, target)) out.proxy = dial::manualProxyForHttps(settings->proxy);
    }
    co_return out;
}

asio::awaitable<dial::SystemProxy> systemProxy(const ws::Url& url, std::stop_token token) {
    static SystemProxyResolver resolver;
    co_return co_await resolver.lookup(url, token);
}

}  // namespace kestrune::room
