#include "room/system_proxy.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <algorithm>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "async/cancel.hpp"
#include "dial/proxy_rules.hpp"
#include "platform/platform.hpp"

namespace kestrune::room {

namespace asio = boost::asio;

namespace {

// WinHTTP's own bound on each step of a script's download, inside scriptWait.
constexpr int scriptStepTimeoutMs = 4000;

// One resolution, shared by the loop and the thread that runs it. The thread
// owns copies of what it needs; it hands back only its answer, and wakes the
// tasks that wait for it through their own executors (Asio's scheduler
// keeps its lock, so posting from another thread is safe).
struct Resolution {
    std::string key;  // the settings and URL it answers for
    std::mutex mu;
    bool finished = false;
    std::chrono::steady_clock::time_point finishedAt;
    platform::ScriptProxyAnswer answer;
    struct Waiter {
        asio::any_io_executor loop;
        std::shared_ptr<async::Wakeup> wake;  // touched only on its loop
    };
    std::vector<Waiter> waiters;
};

// The latest resolution; only the loop's thread touches this pointer.
std::shared_ptr<Resolution>& latest() {
    static std::shared_ptr<Resolution> resolution;
    return resolution;
}

void startResolution(const std::shared_ptr<Resolution>& r, std::string url, bool autoDetect, std::string scriptUrl,
                     bool uncached) {
    try {
        std::thread([r, url = std::move(url), autoDetect, scriptUrl = std::move(scriptUrl), uncached] {
            platform::ScriptProxyAnswer answer =
                platform::resolveScriptProxy(url, autoDetect, scriptUrl, scriptStepTimeoutMs, uncached);
            std::lock_guard lock(r->mu);
            r->finished = true;
            r->finishedAt = std::chrono::steady_clock::now();
            r->answer = std::move(answer);
            for (const Resolution::Waiter& w : r->waiters) asio::post(w.loop, [wake = w.wake] { wake->notify(); });
        }).detach();
    } catch (const std::system_error&) {
        std::lock_guard lock(r->mu);
        r->finished = true;  // no thread: no answer, so no proxy from the script
        r->finishedAt = std::chrono::steady_clock::now();
    }
}

// Whether r may answer an ask for key now: a resolution still running for
// the same settings is waited for rather than joined by a second thread
// (WinHTTP's discovery cannot be cancelled); a finished one only while its
// answer is an answer, and a fresh one.
bool serves(Resolution& r, const std::string& key) {
    if (r.key != key) return false;
    std::lock_guard lock(r.mu);
    if (!r.finished) return true;
    return r.answer.ok && std::chrono::steady_clock::now() - r.finishedAt < scriptAnswerLifetime;
}

// The answer of auto-detection or the script for url, or nullopt when it
// failed or has not come within wait of the ask.
asio::awaitable<std::optional<platform::ScriptProxyAnswer>> scriptAnswer(std::string url,
                                                                         const platform::UserProxySettings& settings,
                                                                         std::chrono::steady_clock::duration wait,
                                                                         std::stop_token token) {
    const std::string key = (settings.autoDetect ? "auto " : "script ") + settings.scriptUrl + " " + url;
    std::shared_ptr<Resolution>& slot = latest();
    if (!slot || !serves(*slot, key)) {
        // After a failure WinHTTP is asked past its own caches too, where it
        // keeps them: the script that could not be fetched may be there now.
        bool uncached = false;
        if (slot && slot->key == key) {
            std::lock_guard lock(slot->mu);
            uncached = !slot->answer.ok;
        }
        slot = std::make_shared<Resolution>();
        slot->key = key;
        startResolution(slot, url, settings.autoDetect, settings.scriptUrl, uncached);
    }
    const std::shared_ptr<Resolution> r = slot;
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

    // Each ask waits at most wait: a publish never waits longer for a slow
    // discovery, and one that ran out of time leaves the answer, when it
    // comes, to the publishes after it.
    async::Deadline bound(ex, token, wait);
    auto guard = async::onStop(bound.token(), [&wake]() noexcept { wake->notify(); });
    for (;;) {
        {
            std::lock_guard lock(r->mu);
            if (r->finished) {
                if (!r->answer.ok) co_return std::nullopt;
                co_return r->answer;
            }
        }
        if (bound.cancelled()) co_return std::nullopt;
        co_await wake->wait(bound.token());
    }
}

}  // namespace

asio::awaitable<dial::SystemProxy> systemProxy(const ws::Url& url, std::stop_token token) {
    co_return co_await systemProxyWithin(url, scriptWait, token);
}

asio::awaitable<dial::SystemProxy> systemProxyWithin(const ws::Url& url, std::chrono::steady_clock::duration wait,
                                                   std::stop_token token) {
    const ws::Url target = url;
    dial::SystemProxy out;
    const std::optional<platform::UserProxySettings> settings = platform::userProxySettings();
    if (!settings) co_return out;
    if (settings->autoDetect || !settings->scriptUrl.empty()) {
        // WinHTTP resolves http and https URLs; a secure WebSocket URL is an https one.
        const std::string httpsUrl = "https://" + target.hostHeader() + target.target;
        const auto answer = co_await scriptAnswer(httpsUrl, *settings, wait, token);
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

}  // namespace kestrune::room
