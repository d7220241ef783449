#pragma once
// A stand-in for the system's endpoint table whose reads block until the
// test lets them end, and a loop runner for the tests that use it.
#include <boost/asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "host/game_port.hpp"

namespace kestrune::test {

// Read options for a check whose reads the test holds for as long as it
// likes: the limit is longer than the gate's own 20 s, so that a read ends
// only when the test lets it, however slowly a loaded machine gets there.
inline const host::PortReadOptions untilTheGateOpens{.limit = std::chrono::seconds(30)};

// Runs the loop until done() or 20 s have passed (a loaded machine under
// Wine may take seconds to start a thread); done() as it then is.
template <class Done>
bool runUntil(boost::asio::io_context& io, Done done) {
    using namespace std::chrono_literals;
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!done() && std::chrono::steady_clock::now() < until) {
        io.restart();
        io.run_one_for(10ms);
    }
    return done();
}

// Stands for the system's endpoint table: a read sees the port as it is
// when the read begins, then blocks its thread until the test lets it end
// (or 20 s pass), as a slow table read does.
struct GatedTable {
    std::atomic<bool> held = false;
    std::atomic<int> begun = 0;
    std::atomic<int> ended = 0;
    std::atomic<int> opened = 0;  // how many reads may end

    std::function<bool()> read() {
        return [this] {
            using namespace std::chrono_literals;
            const int n = ++begun;
            const bool h = held;
            const auto until = std::chrono::steady_clock::now() + 20s;
            while (opened < n && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
            ++ended;
            return h;
        };
    }

    // Lets every read end and waits for their threads, which use this object.
    void drain() {
        using namespace std::chrono_literals;
        opened = 1 << 20;
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (ended < begun && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    }
};

}  // namespace kestrune::test
