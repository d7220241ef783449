#pragma once
// Whether the peer at the far end of a connection is still there, whatever
// stands between: a local proxy or an accelerator answers TCP keepalive for
// it, but only the peer answers a ping. After idle without a byte read, a
// ping goes out (ahead of the queued frames); when nothing has been read
// within answer of it, the connection is closed at once, so that a pending
// read fails as on a lost connection. A peer that sends anything, a ping of
// its own included, never gets pinged.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <stop_token>

#include "ws/connection.hpp"

namespace kestrune::ws {

struct LivenessLimits {
    std::chrono::steady_clock::duration idle;
    std::chrono::steady_clock::duration answer;
};

// Watches conn until token stops or the connection closes. Silence ends the
// connection within max(idle, answer) + answer of the last byte read (the
// longer case: the silence began while an earlier ping's answer was awaited).
boost::asio::awaitable<void> watchLiveness(std::shared_ptr<Connection> conn, std::stop_token token,
                                           LivenessLimits limits);

}  // namespace kestrune::ws
