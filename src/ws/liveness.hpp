#pragma once
// Whether the peer at the far end of a connection is still there, whatever
// stands between: a local proxy or an accelerator answers TCP keepalive for
// it, but only the peer answers a ping. When nothing has been read for idle
// and then answer more, counted from the first ping of ours in the silence if
// that went out later than idle into it, the connection is closed at once, so
// that a pending read fails as on a lost connection. Without probes, a ping goes out (ahead of the queued
// frames) once idle passes without a byte read; a peer that sends anything,
// a ping of its own included, then never gets pinged. With probes, a ping
// of ours, named so that its pong is matched to it, goes out every
// probeEvery whatever the traffic, and serves the same rule.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <stop_token>

#include "ws/connection.hpp"
#include "ws/round_trips.hpp"

namespace kestrune::ws {

struct LivenessLimits {
    std::chrono::steady_clock::duration idle;
    std::chrono::steady_clock::duration answer;
    // Zero: no probes, only the ping after idle.
    std::chrono::steady_clock::duration probeEvery{};
};

// Watches conn until token stops or the connection closes. Silence ends the
// connection idle + answer after the last byte read (later only when no ping
// of ours could go out in time). With probes (a nonzero
// probeEvery and a line to keep them in), the first goes out at once; line
// learns of every ping and pong.
boost::asio::awaitable<void> watchLiveness(std::shared_ptr<Connection> conn, std::stop_token token,
                                           LivenessLimits limits, std::shared_ptr<RoundTrips> line = nullptr);

}  // namespace kestrune::ws
