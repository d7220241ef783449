#pragma once
// A blocking call run on a thread of its own while the loop goes on: the one
// way this program hands work to another thread. The loop never waits for
// the thread, and the thread never touches the program's state.
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <functional>
#include <stop_token>

namespace kestrune::async {

// Runs check on a thread of its own and waits for its verdict with the loop
// free. A stop of token ends the wait at once (ec = Error::cancelled); the
// thread then runs on, its verdict is dropped, and check (with whatever it
// owns) is destroyed on that thread when it returns, waited for or not. The
// thread must touch nothing of the program's state: everything it needs is
// inside check. ec = errc::resource_unavailable_try_again when no thread can
// be started. Whoever calls it writes down, where it does, why that work may
// not run on the loop.
boost::asio::awaitable<bool> checkOffLoop(std::function<bool()> check, std::stop_token token,
                                          boost::system::error_code& ec);

}  // namespace kestrune::async
