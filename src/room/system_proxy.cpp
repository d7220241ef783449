#include "room/system_proxy.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/platform.hpp"
#include "ws/cancel.hpp"
#include "ws/proxy_rules.hpp"

namespace kestrune::host {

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
    std::chrono::steady_clock::time_point started;
    std::mutex mu;
    bool finished = false;
    platform::ScriptProxyAnswer answer;
    struct Waiter {
        asio::any_io_executor loop;
        std::shared_ptr<Wakeup> wake;  // touched only on its loop
    };
    std::vector<Waiter> waiters;
};

// The latest resolution; only the loop's thread touches this pointer.
std::shared_ptr<Resolution>& latest() {
    static std::shared_ptr<Resolution> resolution;
    return resolution;
}

void startResolution(const std::shared_ptr<Resolution>& r, std::string url, bool autoDetect, std::string scriptUrl) {
    try {
        std::thread([r, url = std::move(url), autoDetect, scriptUrl = std::move(scriptUrl)] {
            platform::ScriptProxyAnswer answer = platform::resolveScriptProxy(url, autoDetect, scriptUrl,
                                                                              scriptStepTimeoutMs);
            std::lock_guard lock(r->mu);
            r->finished = true;
            r->answer = std::move(answer);
            for (const Resolution::Waiter& w : r->waiters) asio::post(w.loop, [wake = w.wake] { wake->notify(); });
        }).detach();
    } catch (const std::system_error&) {
        std::lock_guard lock(r->mu);
        r->finished = true;  // no thread: no answer, so no proxy from the script
    }
}

// The answer of auto-detection or the script for url, or nullopt when it
// failed or has not come within the resolution's share of scriptWait.
asio::awaitable<std::optional<platform::ScriptProxyAnswer>> scriptAnswer(std::string url,
                                                                         const platform::UserProxySettings& settings,
                                                                         std::chrono::steady_clock::duration wait,
                                                                         std::stop_token token) {
    const std::string key = (settings.autoDetect ? "auto " : "script ") + settings.scriptUrl + " " + url;
    std::shared_ptr<Resolution>& slot = latest();
    if (!slot || slot->key != key) {
        slot = std::make_shared<Resolution>();
        slot->key = key;
        slot->started = std::chrono::steady_clock::now();
        startResolution(slot, url, settings.autoDetect, settings.scriptUrl);
    }
    const std::shared_ptr<Resolution> r = slot;
    const auto ex = co_await asio::this_coro::executor;
    auto wake = std::make_shared<Wakeup>(ex);
    {
        std::lock_guard lock(r->mu);
        r->waiters.push_back({ex, wake});
    }
    // Leaves the list on every way out, also when the loop is torn down with this task.
    struct Leave {
        Resolution& r;
        const Wakeup* wake;
        ~Leave() {
            std::lock_guard lock(r.mu);
            std::erase_if(r.waiters, [this](const Resolution::Waiter& w) { return w.wake.get() == wake; });
        }
    } leave{*r, wake.get()};

    // The whole run waits for one resolution no longer than scriptWait from
    // its start: a later dial does not wait again for a slow discovery.
    const auto left = std::max<std::chrono::steady_clock::duration>(
        r->started + wait - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
    Deadline bound(ex, token, left);
    auto guard = onStop(bound.token(), [&wake]() noexcept { wake->notify(); });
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

asio::awaitable<ws::SystemProxy> systemProxy(const ws::Url& url, std::stop_token token) {
    co_return co_await systemProxyWithin(url, scriptWait, token);
}

asio::awaitable<ws::SystemProxy> systemProxyWithin(const ws::Url& url, std::chrono::steady_clock::duration wait,
                                                   std::stop_token token) {
    const ws::Url target = url;
    ws::SystemProxy out;
    const std::optional<platform::UserProxySettings> settings = platform::userProxySettings();
    if (!settings) co_return out;
    if (settings->autoDetect || !settings->scriptUrl.empty()) {
        // WinHTTP resolves http and https URLs; a secure WebSocket URL is an https one.
        const std::string httpsUrl = "https://" + target.hostHeader() + target.target;
        const auto answer = co_await scriptAnswer(httpsUrl, *settings, wait, token);
        if (answer) {
            out.source = ws::ProxySource::pac;
            out.proxy = ws::scriptProxy(answer->proxy);
            co_return out;
        }
    }
    if (!settings->proxy.empty()) {
        out.source = ws::ProxySource::system;
        if (!ws::bypassedBy(settings->bypass, target)) out.proxy = ws::manualProxyForHttps(settings->proxy);
    }
    co_return out;
}

}  // namespace kestrune::host
