#pragma once
// The proxy that the user's system settings name for a URL (on Windows the
// Internet Options proxy, as WinHTTP reads it), for dial::dial to use where
// the environment names none. Auto-detection and an auto-config script are
// resolved on a thread of their own and waited on for at most scriptWait at
// each ask: a resolution that fails or is slower means the manual setting,
// or no proxy, for that ask. A failure is not kept: the next ask (the next
// publish) resolves again. An answer is kept for scriptAnswerLifetime, and
// the script's proxies are all handed on, in order, for the dial to try.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <stop_token>

#include "dial/dial.hpp"

namespace kestrune::room {

inline constexpr std::chrono::seconds scriptWait{5};
// How long an answer serves later asks. A publish is rare and a fresh ask
// costs a script download at most (WinHTTP keeps its own cache of discovery
// until the network changes), while an answer kept longer would have a
// laptop that moved from the office dial the office's proxy: a minute
// covers the few publishes of a user who retries, and no more.
inline constexpr std::chrono::minutes scriptAnswerLifetime{1};

// A dial::SystemProxyLookup. Auto-detection and the script come first, then
// the manual proxy with its bypass list, in the order Internet Options
// apply them. Returns at once when token stops.
boost::asio::awaitable<dial::SystemProxy> systemProxy(const ws::Url& url, std::stop_token token);

// systemProxy with wait in place of scriptWait, for tests that follow the
// whole road of a script however slowly the system evaluates it.
boost::asio::awaitable<dial::SystemProxy> systemProxyWithin(const ws::Url& url, std::chrono::steady_clock::duration wait,
                                                          std::stop_token token);

}  // namespace kestrune::room
