#include "support/fake_lobby.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <stdexcept>

#include "async/cancel.hpp"
#include "async/error.hpp"
#include "link/frame.hpp"

namespace kestrune::test {

namespace asio = boost::asio;

asio::awaitable<ws::Message> FakeLobby::read(std::stop_token token, boost::system::error_code& ec) {
    auto guard = async::onStop(token, [this]() noexcept { closeNow(); });
    while (inbox_.empty() && !closed) co_await wake_.wait();
    if (closed) {
        ec = token.stop_requested() ? async::Error::cancelled : async::Error::closed;
        co_return ws::Message{};
    }
    current_ = std::move(inbox_.front());
    inbox_.pop_front();
    ec = {};
    co_return ws::Message{current_.type, current_.data};
}

asio::awaitable<void> FakeLobby::write(std::stop_token token, ws::MessageType type, std::span<const std::byte> data,
                                       boost::system::error_code& ec) {
    if (failNextWrite) {
        const boost::system::error_code e = *failNextWrite;
        failNextWrite.reset();
        if (!e) throw std::runtime_error("write failed");
        ec = e;
        co_return;
    }
    if (closed || failWrites || token.stop_requested()) {
        ec = async::Error::closed;
        co_return;
    }
    sent.push_back({type, {data.begin(), data.end()}});
    ec = {};
}

void FakeLobby::closeNow() noexcept {
    closed = true;
    wake_.notify();
}

void FakeLobby::push(ws::MessageType type, std::vector<std::byte> data) {
    inbox_.push_back({type, std::move(data)});
    wake_.notify();
}

void FakeLobby::pushFrame(std::uint32_t player, std::string_view datagram) {
    std::vector<std::byte> f(4 + datagram.size());
    link::putPlayerNumber(std::span<std::byte, 4>(f.data(), 4), player);
    std::memcpy(f.data() + 4, datagram.data(), datagram.size());
    push(ws::MessageType::binary, std::move(f));
}

}  // namespace kestrune::test
