#include "ws/connection.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <cstring>

#include "async/cancel.hpp"
#include "async/error.hpp"

namespace kestrune::ws {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr std::size_t readChunk = 16 * 1024;
constexpr std::size_t maxCloseReason = maxControlPayload - 2;

constexpr std::uint8_t opContinuation = 0;
constexpr std::uint8_t opClose = 8;
constexpr std::uint8_t opPing = 9;
constexpr std::uint8_t opPong = 10;

constexpr std::uint16_t statusProtocolError = 1002;
constexpr std::uint16_t statusNoStatus = 1005;
constexpr std::uint16_t statusMessageTooBig = 1009;

// Close codes a peer may put on the wire.
bool validWireCloseCode(std::uint16_t code) {
    if (code >= 1000 && code <= 1003) return true;
    if (code >= 1007 && code <= 1014) return true;
    return code >= 3000 && code <= 4999;
}

const char* boolText(bool b) { return b ? "true" : "false"; }

bool isControl(std::uint8_t opcode) { return opcode == opClose || opcode == opPing || opcode == opPong; }

}  // namespace

Connection::Connection(std::unique_ptr<async::ByteStream> stream, RandomSource random, std::span<const std::byte> leftover)
    : transport_(std::make_shared<async::Transport>(std::move(stream))),
      writers_(std::make_shared<WriterQueue>(transport_, random)),
      rbuf_(std::max(readChunk, leftover.size())) {
    std::copy(leftover.begin(), leftover.end(), rbuf_.begin());
    rend_ = leftover.size();
    message_.reserve(readLimit_ + 1);
}

Connection::~Connection() { closeNow(); }

void Connection::setReadLimit(std::size_t bytes) {
    readLimit_ = bytes;
    message_.reserve(readLimit_ + 1);
}

void Connection::closeNow() noexcept { transport_->closeNow(); }

asio::awaitable<bool> Connection::fill(std::size_t n, error_code& ec) {
    if (rend_ - rpos_ >= n) co_return true;
    if (rpos_ > 0) {
        std::memmove(rbuf_.data(), rbuf_.data() + rpos_, rend_ - rpos_);
        rend_ -= rpos_;
        rpos_ = 0;
    }
    while (rend_ < n) {
        if (transport_->closed) {
            ec = async::Error::closed;
            co_return false;
        }
        const std::size_t got = co_await transport_->stream->readSome(asio::buffer(rbuf_.data() + rend_, rbuf_.size() - rend_), ec);
        if (ec) {
            closeNow();
            ec = async::Error::closed;
            co_return false;
        }
        rend_ += got;
        bytesRead_ += got;
        lastRead_ = std::chrono::steady_clock::now();
    }
    co_return true;
}

bool Connection::takeBufferedMessage(Message& out) {
    const std::size_t have = rend_ - rpos_;
    if (have < 2) return false;
    const std::byte* p = rbuf_.data() + rpos_;
    const auto b0 = std::to_integer<std::uint8_t>(p[0]);
    const auto b1 = std::to_integer<std::uint8_t>(p[1]);
    // FIN, no reserved bits, text or binary, unmasked: everything else takes the long way.
    constexpr std::uint8_t fin = 0x80;
    if (b0 != (fin | static_cast<std::uint8_t>(MessageType::text)) &&
        b0 != (fin | static_cast<std::uint8_t>(MessageType::binary))) {
        return false;
    }
    std::size_t length = b1;  // the mask bit is clear below
    std::size_t header = 2;
    if (b1 >= 126) {
        if (b1 != 126 || have < 4) return false;
        length = std::size_t{std::to_integer<std::uint8_t>(p[2])} << 8 | std::to_integer<std::uint8_t>(p[3]);
        header = 4;
    }
    if (length > readLimit_ || have - header < length) return false;
    rpos_ += header + length;
    out = Message{static_cast<MessageType>(b0 & 0x0F), std::span<const std::byte>(p + header, length)};
    return true;
}

asio::awaitable<bool> Connection::readHeader(FrameHeader& h, error_code& ec) {
    if (!co_await fill(2, ec)) co_return false;
    const auto b0 = std::to_integer<std::uint8_t>(rbuf_[rpos_]);
    const auto b1 = std::to_integer<std::uint8_t>(rbuf_[rpos_ + 1]);
    h.fin = b0 & 0x80;
    h.rsv1 = b0 & 0x40;
    h.rsv2 = b0 & 0x20;
    h.rsv3 = b0 & 0x10;
    h.opcode = b0 & 0x0F;
    h.masked = b1 & 0x80;
    const std::uint8_t len7 = b1 & 0x7F;
    const std::size_t extra = (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + (h.masked ? 4 : 0);
    if (!co_await fill(2 + extra, ec)) co_return false;
    std::size_t p = rpos_ + 2;
    if (len7 < 126) {
        h.length = len7;
    } else {
        const std::size_t bytes = len7 == 126 ? 2 : 8;
        h.length = 0;
        for (std::size_t i = 0; i < bytes; ++i) h.length = h.length << 8 | std::to_integer<std::uint8_t>(rbuf_[p++]);
    }
    // A masked frame is refused; its key is only stepped over.
    if (h.masked) p += 4;
    rpos_ = p;
    co_return true;
}

asio::awaitable<bool> Connection::readPayload(std::size_t n, std::byte* out, error_code& ec) {
    while (n > 0) {
        if (!co_await fill(1, ec)) co_return false;
        const std::size_t take = std::min(n, rend_ - rpos_);
        if (out != nullptr) {
            std::memcpy(out, rbuf_.data() + rpos_, take);
            out += take;
        }
        rpos_ += take;
        n -= take;
    }
    co_return true;
}

asio::awaitable<void> Connection::writeControl(std::uint8_t opcode, std::span<const std::byte> payload,
                                               std::stop_token token, error_code& ec) {
    co_await writers_->send(opcode, payload.first(std::min(payload.size(), maxControlPayload)), token, ec);
}

bool Connection::ping(const asio::any_io_executor& ex, std::span<const std::byte> payload, std::uint64_t tag) {
    return writers_->queuePing(ex, payload, tag);
}

void Connection::observePings(std::shared_ptr<PingObserver> observer) {
    writers_->observePings(observer);
    pingObserver_ = std::move(observer);
}

asio::awaitable<void> Connection::sendClose(std::uint16_t code, std::string_view reason) {
    co_await writeClose(code, reason);
}

asio::awaitable<void> Connection::writeClose(std::uint16_t code, std::string_view reason) {
    if (writers_->closeQueued() || transport_->closed) co_return;
    std::array<std::byte, maxControlPayload> payload;
    std::size_t n = 0;
    if (code != statusNoStatus) {
        payload[0] = std::byte{static_cast<std::uint8_t>(code >> 8)};
        payload[1] = std::byte{static_cast<std::uint8_t>(code)};
        const std::size_t r = std::min(reason.size(), maxCloseReason);
        std::memcpy(payload.data() + 2, reason.data(), r);
        n = 2 + r;
    }
    async::Deadline limit(co_await asio::this_coro::executor, std::stop_token{}, controlTimeout);
    error_code ignored;
    co_await writeControl(opClose, std::span(payload.data(), n), limit.token(), ignored);
}

asio::awaitable<void> Connection::fail(std::uint16_t code, std::string_view reason, error_code& ec) {
    co_await writeClose(code, reason);
    closeNow();
    ec = code == statusMessageTooBig ? async::Error::messageTooBig : async::Error::protocol;
}

asio::awaitable<bool> Connection::handleControl(const FrameHeader& h, std::stop_token token, error_code& ec) {
    async::Deadline limit(co_await asio::this_coro::executor, token, controlTimeout);
    auto guard = async::onStop(limit.token(), [this]() noexcept { closeNow(); });
    std::array<std::byte, maxControlPayload> payload;
    const std::size_t n = static_cast<std::size_t>(h.length);
    if (!co_await readPayload(n, payload.data(), ec)) co_return false;
    if (h.opcode == opPing) {
        // Answered on the pong's own time limit, ahead of the frames already
        // queued; reading goes on meanwhile.
        if (!writers_->queuePong(co_await asio::this_coro::executor, std::span(payload.data(), n), controlTimeout)) {
            ec = async::Error::random;
            co_return false;
        }
        co_return true;
    }
    if (h.opcode == opPong) {
        // The time its last byte came in.
        if (pingObserver_) pingObserver_->pongArrived(std::span(payload.data(), n), lastRead_);
        co_return true;
    }

    std::uint16_t code = statusNoStatus;
    if (n == 1) {
        co_await fail(statusProtocolError,
                      "received invalid close payload: close payload of 1 byte is too short for a status code", ec);
        co_return false;
    }
    if (n >= 2) {
        code = static_cast<std::uint16_t>(std::to_integer<unsigned>(payload[0]) << 8 |
                                          std::to_integer<unsigned>(payload[1]));
        if (!validWireCloseCode(code)) {
            co_await fail(statusProtocolError,
                          "received invalid close payload: invalid status code " + std::to_string(code), ec);
            co_return false;
        }
    }
    peerCloseCode_ = code;
    peerCloseReason_.assign(reinterpret_cast<const char*>(payload.data()) + std::min<std::size_t>(n, 2),
                            n > 2 ? n - 2 : 0);
    co_await writeClose(code, peerCloseReason_);
    closeNow();
    ec = async::Error::peerClosed;
    co_return false;
}

asio::awaitable<Message> Connection::read(std::stop_token token, error_code& ec) {
    ec = {};
    // Usually the next message is already here, behind the last one: no wait, no stop to watch for.
    if (!transport_->closed && !token.stop_requested()) {
        Message m;
        if (takeBufferedMessage(m)) co_return m;
    }
    auto guard = async::onStop(token, [this]() noexcept { closeNow(); });
    auto failed = [&]() {
        if (token.stop_requested()) ec = async::Error::cancelled;
        return Message{};
    };
    if (transport_->closed) {
        ec = async::Error::closed;
        co_return failed();
    }
    message_.clear();
    bool inMessage = false;
    MessageType type = MessageType::binary;
    for (;;) {
        FrameHeader h;
        if (!co_await readHeader(h, ec)) co_return failed();
        if (const auto reason = headerError(h, inMessage)) {
            co_await fail(statusProtocolError, *reason, ec);
            co_return failed();
        }
        if (isControl(h.opcode)) {
            if (!co_await handleControl(h, token, ec)) co_return failed();
            continue;
        }
        if (!inMessage) {
            inMessage = true;
            type = static_cast<MessageType>(h.opcode);
        }
        if (!co_await readMessagePart(h, ec)) co_return failed();
        if (h.fin) co_return Message{type, std::span<const std::byte>(message_)};
    }
}

std::optional<std::string> Connection::headerError(const FrameHeader& h, bool inMessage) {
    if (h.rsv1 || h.rsv2 || h.rsv3) {
        return std::string("received header with unexpected rsv bits set: ") + boolText(h.rsv1) + ":" +
               boolText(h.rsv2) + ":" + boolText(h.rsv3);
    }
    // RFC 6455 section 5.1: a client fails the connection when the server masks a frame.
    if (h.masked) return std::string("received masked frame from server");
    return isControl(h.opcode) ? controlFrameError(h) : dataFrameError(h, inMessage);
}

std::optional<std::string> Connection::controlFrameError(const FrameHeader& h) {
    if (h.length > maxControlPayload) {
        return "received control frame payload with invalid length: " + std::to_string(h.length);
    }
    if (!h.fin) return "received fragmented control frame";
    return std::nullopt;
}

std::optional<std::string> Connection::dataFrameError(const FrameHeader& h, bool inMessage) {
    if (h.opcode > static_cast<std::uint8_t>(MessageType::binary)) {
        return "received unknown opcode opcode(" + std::to_string(h.opcode) + ")";
    }
    if (h.opcode == opContinuation && !inMessage) return "received continuation frame without text or binary frame";
    if (h.opcode != opContinuation && inMessage) {
        return "received new data message without finishing the previous message";
    }
    return std::nullopt;
}

asio::awaitable<bool> Connection::readMessagePart(const FrameHeader& h, error_code& ec) {
    std::uint64_t remaining = h.length;
    while (remaining > 0) {
        // Read at most one byte past the limit: that byte proves the message too long.
        const std::size_t room = readLimit_ + 1 - message_.size();
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, room));
        const std::size_t old = message_.size();
        message_.resize(old + take);
        if (!co_await readPayload(take, message_.data() + old, ec)) co_return false;
        remaining -= take;
        if (message_.size() > readLimit_) {
            co_await fail(statusMessageTooBig, "read limited at " + std::to_string(readLimit_ + 1) + " bytes", ec);
            co_return false;
        }
    }
    co_return true;
}

asio::awaitable<void> Connection::write(std::stop_token token, MessageType type, std::span<const std::byte> data,
                                        error_code& ec) {
    co_await writers_->send(static_cast<std::uint8_t>(type), data, token, ec);
}

asio::awaitable<void> Connection::writeRun(std::stop_token token, MessageType type, std::span<const std::byte> first,
                                           MoreMessages& more, error_code& ec) {
    co_await writers_->send(static_cast<std::uint8_t>(type), first, token, ec, &more);
}

asio::awaitable<void> Connection::close(std::uint16_t code, std::string_view reason, std::stop_token token) {
    if (transport_->closed) co_return;
    auto stopped = async::onStop(token, [this]() noexcept { closeNow(); });
    co_await writeClose(code, reason);
    async::Deadline limit(co_await asio::this_coro::executor, std::stop_token{}, controlTimeout);
    auto guard = async::onStop(limit.token(), [this]() noexcept { closeNow(); });
    error_code ec;
    while (!transport_->closed) {
        FrameHeader h;
        if (!co_await readHeader(h, ec)) break;
        if (h.opcode == opClose) {
            // Kept, so that the caller can tell the peer's answer from a cut connection.
            std::array<std::byte, 2> status{};
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(h.length, status.size()));
            if (!co_await readPayload(n, status.data(), ec)) break;
            peerCloseCode_ = n < 2 ? statusNoStatus
                                   : static_cast<std::uint16_t>(std::to_integer<unsigned>(status[0]) << 8 |
                                                                std::to_integer<unsigned>(status[1]));
            break;
        }
        if (!co_await readPayload(static_cast<std::size_t>(std::min<std::uint64_t>(h.length, SIZE_MAX)), nullptr, ec)) {
            break;
        }
    }
    closeNow();
}

}  // namespace kestrune::ws
