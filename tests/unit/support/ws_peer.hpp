#pragma once
// Test support: tests/peers/ws_peer.js running, with its three ports.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <string>

#include "support/child_process.hpp"

namespace kestrune::test {

struct WsPeer {
    WsPeer();
    std::unique_ptr<ChildProcess> process;
    int wss = 0, raw = 0, proxy = 0;
    std::string wssUrl(const std::string& path) const;
    std::string rawUrl(const std::string& name) const;
};

// Runs a coroutine on a fresh io_context until it returns; false when it
// did not within limit. Exceptions escape to the caller.
template <class Make>
bool runCoroutine(Make make, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    boost::asio::io_context io;
    bool done = false;
    std::exception_ptr error;
    boost::asio::co_spawn(io, make(), [&](std::exception_ptr e) {
        error = e;
        done = true;
    });
    io.run_for(limit);
    if (error) std::rethrow_exception(error);
    return done;
}

}  // namespace kestrune::test
