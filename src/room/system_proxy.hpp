#pragma once
// The proxy that the user's system settings name for a URL (on Windows the
// Internet Options proxy, as WinHTTP reads it), for dial::dial to use where
// the environment names none. Auto-detection and an auto-config script are
// resolved on a thread of their own and waited on for at most scriptWait at
// each ask: a resolution that fails or is slower means the manual setting,
// or no proxy, for that ask. A failure is not kept: the next ask (the next
// publish) resolves again. An answer is kept for scriptAnswerLifetime, and
// the script's proxies are all handed on, in order, for the dial to try.
//
// A resolution that never returns (a script that loops, a discovery that
// hangs) cannot be cancelled: once it has run for longer than an answer
// lives, the next ask starts one new resolution beside it, and never more
// than maxResolutions run at once. When both hang, an ask waits its
// scriptWait and goes on without the script's answer, as for a slow one;
// the first of them to end frees its place, and only the newest one's answer
// is taken.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "dial/dial.hpp"
#include "host/clock.hpp"
#include "platform/platform.hpp"

namespace kestrune::room {

inline constexpr std::chrono::seconds scriptWait{5};
// How long an answer serves later asks. A publish is rare and a fresh ask
// costs a script download at most (WinHTTP keeps its own cache of discovery
// until the network changes), while an answer kept longer would have a
// laptop that moved from the office dial the office's proxy: a minute
// covers the few publishes of a user who retries, and no more. It is also
// how long a running resolution is waited for before a second one starts.
inline constexpr std::chrono::minutes scriptAnswerLifetime{1};
// Resolutions running at once: each that hangs holds a thread (and under
// Wine, which runs the script in the program's process, maybe a core).
inline constexpr int maxResolutions = 2;

// What the lookup reads of the system, and its times; the program uses the
// defaults, tests their own.
struct SystemProxyOptions {
    std::function<std::optional<platform::UserProxySettings>()> settings = &platform::userProxySettings;
    // Runs on a thread of its own, and may block for ever.
    std::function<platform::ScriptProxyAnswer(const std::string& url, bool autoDetect, const std::string& scriptUrl,
                                              int timeoutMs, bool uncached)>
        resolve = &platform::resolveScriptProxy;
    // now() is read on the resolutions' threads as well.
    host::Clock clock = host::steadyClock();
    std::chrono::steady_clock::duration wait = scriptWait;
    std::chrono::steady_clock::duration answerLifetime = scriptAnswerLifetime;
};

// A lookup with its own kept answers and running resolutions. Lives on one
// loop's thread; its resolutions' threads touch only what they were given.
class SystemProxyResolver {
public:
    explicit SystemProxyResolver(SystemProxyOptions options = {});

    // A dial::SystemProxyLookup. Auto-detection and the script come first, then
    // the manual proxy with its bypass list, in the order Internet Options
    // apply them. Returns at once when token stops.
    boost::asio::awaitable<dial::SystemProxy> lookup(const ws::Url& url, std::stop_token token);

    // How many resolutions were started, and how many have not returned.
    int started() const;
    int running() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

// The program's lookup: one SystemProxyResolver for the life of the process.
boost::asio::awaitable<dial::SystemProxy> systemProxy(const ws::Url& url, std::stop_token token);

}  // namespace kestrune::room
