// libFuzzer target for a lobby session from the Welcome on: the input is
// everything a lobby sends after the opening handshake, raw WebSocket bytes,
// fed in pieces of varying size through ws::Connection into run() and the
// relay pump, with a UDP game on loopback that echoes every datagram.
//
// Fails unless the session ends the way a session may end:
//   - the state is idle (no room, not busy, no cancel function) and the
//     generation was advanced once, by the session's own stop;
//   - the text is the live end text when the room was seen published, and
//     one of the two fixed texts when the host sent a close frame;
//   - the lobby connection and every player socket are closed (the process
//     has as many descriptors as before);
//   - what the lobby received is well-formed: masked frames with FIN set, the
//     Create first, then only relay frames of 6 to 2052 bytes, pongs, our
//     own named pings, and at most one close frame, after which nothing;
// and, as always, no crash, sanitizer report, leak or hang.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "host/app.hpp"
#include "link/json_write.hpp"
#include "room/session.hpp"
#include "ws/connection.hpp"

namespace asio = boost::asio;
using asio::ip::udp;
using boost::system::error_code;
using namespace kestrune;

namespace {

constexpr std::size_t maxPiece = 97;
constexpr std::uint8_t opText = 1, opBinary = 2, opClose = 8, opPing = 9, opPong = 10;
constexpr std::size_t smallestFrame = 6;

// Names the failed check, then stops the run the way libFuzzer expects.
// (Clang 14 has no std::source_location.)
void checkAt(bool ok, const char* what, int line) {
    if (ok) return;
    std::fprintf(stderr, "check failed, line %d: %s\n", line, what);
    __builtin_trap();
}
#define check(c) checkAt((c), #c, __LINE__)

std::size_t openDescriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// The lobby's side of the connection: hands out the input in pieces, letting
// other tasks run between them, and keeps what the host writes.
class LobbyStream : public async::ByteStream {
public:
    LobbyStream(const std::uint8_t* data, std::size_t size, std::shared_ptr<std::string> written,
                std::shared_ptr<bool> closed)
        : data_(data), size_(size), written_(std::move(written)), closed_(std::move(closed)) {}
    asio::awaitable<std::size_t> readSome(asio::mutable_buffer into, error_code& ec) override {
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        if (*closed_) {
            ec = asio::error::operation_aborted;
            co_return 0;
        }
        if (pos_ == size_) {
            ec = asio::error::eof;
            co_return 0;
        }
        const std::size_t n = std::min({into.size(), size_ - pos_, 1 + data_[pos_] % maxPiece});
        std::memcpy(into.data(), data_ + pos_, n);
        pos_ += n;
        co_return n;
    }
    asio::awaitable<void> writeAll(std::array<asio::const_buffer, 2> bufs, error_code& ec) override {
        if (*closed_) {
            ec = asio::error::broken_pipe;
            co_return;
        }
        for (const auto& b : bufs) written_->append(static_cast<const char*>(b.data()), b.size());
        ec = {};
        co_return;
    }
    void close() noexcept override { *closed_ = true; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
    std::shared_ptr<std::string> written_;
    std::shared_ptr<bool> closed_;
};

// Checks the frames the host wrote; returns whether it sent a close frame.
bool checkWritten(std::string_view w, std::string_view create) {
    bool first = true, closed = false;
    while (!w.empty()) {
        check(!closed);  // nothing after a close frame
        check(w.size() >= 2);
        const auto b0 = static_cast<std::uint8_t>(w[0]), b1 = static_cast<std::uint8_t>(w[1]);
        check((b0 & 0xF0) == 0x80);  // FIN, no reserved bits
        check(b1 & 0x80);            // masked
        const std::uint8_t op = b0 & 0x0F;
        std::size_t len = b1 & 0x7F, at = 2;
        if (len == 126) {
            check(w.size() >= 4);
            len = (static_cast<std::uint8_t>(w[2]) << 8) | static_cast<std::uint8_t>(w[3]);
            at = 4;
        }
        check(len != 127);  // nothing we send needs 64-bit lengths
        check(w.size() >= at + 4 + len);
        std::string payload(w.substr(at + 4, len));
        for (std::size_t i = 0; i < len; ++i) payload[i] = static_cast<char>(payload[i] ^ w[at + i % 4]);
        w.remove_prefix(at + 4 + len);
        if (first) {
            check(op == opText && payload == create);
            first = false;
            continue;
        }
        if (op == opBinary) {
            check(len >= smallestFrame && len <= room::maxLobbyMessage);
            check(payload.substr(0, 4) != std::string(4, '\0'));
        } else if (op == opClose) {
            closed = true;
        } else if (op == opPing) {
            // Our own, every few seconds while the room is live: each named by its number.
            check(payload.starts_with("kestrune:") && payload.size() > 9 && payload[9] != '0');
            check(payload.find_first_not_of("0123456789", 9) == std::string::npos);
        } else {
            check(op == opPong);
        }
    }
    return closed;
}

void runSession(const std::uint8_t* data, std::size_t size) {
    asio::io_context io;

    // The game: echoes every datagram to its sender.
    udp::socket game(io, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    asio::co_spawn(
        io,
        [&game]() -> asio::awaitable<void> {
            std::array<char, 4096> buf;
            udp::endpoint from;
            for (;;) {
                error_code ec;
                const std::size_t n = co_await game.async_receive_from(asio::buffer(buf), from,
                                                                       asio::redirect_error(asio::use_awaitable, ec));
                if (ec == asio::error::operation_aborted || !game.is_open()) co_return;
                if (!ec) co_await game.async_send_to(asio::buffer(buf, n), from, asio::redirect_error(asio::use_awaitable, ec));
            }
        },
        asio::detached);

    auto written = std::make_shared<std::string>();
    auto closed = std::make_shared<bool>(false);
    link::Create create;
    create.Name = "room";
    create.Version = "2.98";

    host::App app;
    async::Context root;
    room::SessionOptions options;
    options.gamePort = game.local_endpoint().port();
    options.dial = [&](std::string_view, std::stop_token, ws::RandomSource random) -> asio::awaitable<dial::DialResult> {
        dial::DialResult r;
        r.connection = std::make_shared<ws::Connection>(std::make_unique<LobbyStream>(data, size, written, closed),
                                                        random, std::span<const std::byte>{});
        co_return r;
    };
    std::int64_t generation;
    {
        host::AppLock lock(app);
        generation = room::startSession(app, io.get_executor(), root.token(), create, options);
    }

    // Runs until the session's finish has run (the generation moved on),
    // then lets the game go and every other task end.
    bool published = false, ended = false;
    while (io.run_one()) {
        host::AppLock lock(app);
        if (app.uiState.Active) {
            check(!app.uiState.Busy);
            published = true;
        }
        if (!ended && app.generation != generation) {
            ended = true;
            error_code ignored;
            game.close(ignored);
        }
    }
    check(ended);

    const bool closeSent = checkWritten(*written, link::encodeCreate(create));
    host::AppLock lock(app);
    const host::UiState s = app.uiState;  // a copy, taken under the lock
    check(!s.Busy && !s.Active && !app.cancel);
    check(app.generation == generation + 1);
    // Every ending of a current session leaves a text. A room seen published
    // ends with the live text; a session may also publish and end within one
    // step of the loop, so the converse is not checked.
    check(!s.Error.empty());
    if (published) check(s.Error == room::endTextLive);
    if (closeSent) check(s.Error == room::endTextDefault || s.Error == room::endTextLive);
    check(*closed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::size_t descriptorsBefore = openDescriptors();
    runSession(data, size);
    check(openDescriptors() == descriptorsBefore);
    return 0;
}
