#include "ws/connection.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <cstring>

#include "ws/cancel.hpp"
#include "ws/error.hpp"

namespace kestrune::ws {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr std::size_t readChunk = 16 * 1024;
constexpr std::size_t maxControlPayload = 125;
constexpr std::size_t maxCloseReason = maxControlPayload - 2;
constexpr std::size_t maxHeader = 14;
// A writer's run adds frames while the batch holds less than about one TLS
// record, 32 at most: one busy writer holds the loop only briefly, and the
// batch buffers stay small.
constexpr std::size_t maxRunFrames = 32;
constexpr std::size_t runBatchLimit = 16 * 1024;
// After this many waits for company in a row that found none, frames come one
// at a time: a lone frame goes at once, and only every waitEvery-th waits, to
// notice when others come with it again.
constexpr int soloWaitsBeforeGoingAtOnce = 4;
constexpr int waitEvery = 16;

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

// out[i] = in[i] ^ key[(phase + i) % 4], eight bytes at a time.
void applyMask(std::byte* out, const std::byte* in, std::size_t n, const std::array<std::byte, 4>& key,
               std::size_t phase) {
    std::array<std::byte, 8> k8;
    for (std::size_t i = 0; i < k8.size(); ++i) k8[i] = key[(phase + i) % 4];
    std::uint64_t k;
    std::memcpy(&k, k8.data(), sizeof k);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, in + i, sizeof w);
        w ^= k;
        std::memcpy(out + i, &w, sizeof w);
    }
    for (; i < n; ++i) out[i] = in[i] ^ k8[i % 8];
}

}  // namespace

Connection::Connection(std::unique_ptr<ByteStream> stream, RandomSource random, std::span<const std::byte> leftover)
    : stream_(std::move(stream)), random_(random), rbuf_(std::max(readChunk, leftover.size())) {
    std::copy(leftover.begin(), leftover.end(), rbuf_.begin());
    rend_ = leftover.size();
    message_.reserve(readLimit_ + 1);
}

Connection::~Connection() { closeNow(); }

void Connection::setReadLimit(std::size_t bytes) {
    readLimit_ = bytes;
    message_.reserve(readLimit_ + 1);
}

void Connection::closeNow() noexcept {
    if (closed_) return;
    closed_ = true;
    stream_->close();
}

asio::awaitable<bool> Connection::fill(std::size_t n, error_code& ec) {
    if (rend_ - rpos_ >= n) co_return true;
    if (rpos_ > 0) {
        std::memmove(rbuf_.data(), rbuf_.data() + rpos_, rend_ - rpos_);
        rend_ -= rpos_;
        rpos_ = 0;
    }
    while (rend_ < n) {
        if (closed_) {
            ec = Error::closed;
            co_return false;
        }
        const std::size_t got = co_await stream_->readSome(asio::buffer(rbuf_.data() + rend_, rbuf_.size() - rend_), ec);
        if (ec) {
            closeNow();
            ec = Error::closed;
            co_return false;
        }
        rend_ += got;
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
    if (h.masked) {
        std::copy_n(rbuf_.begin() + static_cast<std::ptrdiff_t>(p), 4, h.mask.begin());
        p += 4;
    }
    rpos_ = p;
    co_return true;
}

asio::awaitable<bool> Connection::readPayload(const FrameHeader& h, std::uint64_t offset, std::size_t n,
                                              std::byte* out, error_code& ec) {
    while (n > 0) {
        if (!co_await fill(1, ec)) co_return false;
        const std::size_t take = std::min(n, rend_ - rpos_);
        if (out != nullptr) {
            const std::byte* in = rbuf_.data() + rpos_;
            if (h.masked) {
                applyMask(out, in, take, h.mask, static_cast<std::size_t>(offset % 4));
            } else {
                std::memcpy(out, in, take);
            }
            out += take;
        }
        rpos_ += take;
        offset += take;
        n -= take;
    }
    co_return true;
}

bool Connection::nextMask(std::array<std::byte, 4>& mask) {
    if (randomLeft_ < mask.size()) {
        if (!random_(randomPool_)) return false;
        randomLeft_ = randomPool_.size();
    }
    randomLeft_ -= mask.size();
    std::copy_n(randomPool_.begin() + static_cast<std::ptrdiff_t>(randomLeft_), mask.size(), mask.begin());
    // A key is used once.
    std::fill_n(randomPool_.begin() + static_cast<std::ptrdiff_t>(randomLeft_), mask.size(), std::byte{0});
    return true;
}

std::size_t Connection::putHeader(std::byte* out, std::uint8_t opcode, std::size_t length,
                                  const std::array<std::byte, 4>& mask) {
    std::size_t p = 0;
    out[p++] = std::byte{static_cast<std::uint8_t>(0x80 | opcode)};
    if (length < 126) {
        out[p++] = std::byte{static_cast<std::uint8_t>(0x80 | length)};
    } else if (length <= 0xFFFF) {
        out[p++] = std::byte{0x80 | 126};
        out[p++] = std::byte{static_cast<std::uint8_t>(length >> 8)};
        out[p++] = std::byte{static_cast<std::uint8_t>(length)};
    } else {
        out[p++] = std::byte{0x80 | 127};
        for (int shift = 56; shift >= 0; shift -= 8) {
            out[p++] = std::byte{static_cast<std::uint8_t>(static_cast<std::uint64_t>(length) >> shift)};
        }
    }
    std::copy(mask.begin(), mask.end(), out + p);
    return p + mask.size();
}

std::size_t Connection::queueFrame(std::uint8_t opcode, std::span<const std::byte> payload,
                                   const std::array<std::byte, 4>& mask) {
    const std::size_t at = queued_.used;
    if (queued_.bytes.size() < at + maxHeader + payload.size()) {
        // Grows to the largest batch once; the two batches swap, so both settle.
        queued_.bytes.resize(std::max(at + maxHeader + payload.size(), 2 * queued_.bytes.size()));
    }
    std::byte* frame = queued_.bytes.data() + at;
    const std::size_t header = putHeader(frame, opcode, payload.size(), mask);
    applyMask(frame + header, payload.data(), payload.size(), mask, 0);
    queued_.used += header + payload.size();
    return header + payload.size();
}

asio::awaitable<void> Connection::sendFrame(std::uint8_t opcode, std::span<const std::byte> payload,
                                            std::stop_token token, error_code& ec, MoreMessages* more) {
    ec = {};
    if (closed_) {
        ec = Error::closed;
        co_return;
    }
    // Nothing may follow our close frame. The close is the reader's business:
    // a writer turned away here has lost nothing that the peer still takes.
    if (closeSent_) {
        ec = Error::closing;
        co_return;
    }
    if (token.stop_requested()) {
        ec = Error::cancelled;
        co_return;
    }
    std::array<std::byte, 4> mask;
    if (!nextMask(mask)) {
        closeNow();
        ec = Error::random;
        co_return;
    }
    Writer me;
    me.offset = queued_.used;
    me.size = queueFrame(opcode, payload, mask);
    // The writer's further ready messages follow its first at once, with
    // nothing in between, so that its frames stay one block in the batch.
    for (std::size_t frames = 1; more != nullptr && frames < maxRunFrames && queued_.used < runBatchLimit; ++frames) {
        const std::span<const std::byte> next = more->next();
        if (next.empty()) break;
        if (!nextMask(mask)) {
            queued_.used = me.offset;
            closeNow();
            ec = Error::random;
            co_return;
        }
        me.size += queueFrame(opcode, next, mask);
    }
    queued_.writers.push_back(&me);
    if (opcode == opClose) closeSent_ = true;

    auto guard = onStop(token, [this, &me]() noexcept { onWriterStop(me); });
    if (!leading_) {
        leading_ = true;
        me.leads = true;
        // Lead. While writers come together, first let the other tasks that
        // are ready in this turn of the loop queue their frames, so that they
        // all leave in one write. While frames come one at a time, that wait
        // only delays each one: it goes at once.
        const bool atOnce = soloWaits_ >= soloWaitsBeforeGoingAtOnce && ++wentAtOnce_ < waitEvery;
        if (!atOnce) {
            wentAtOnce_ = 0;
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            soloWaits_ = queued_.writers.size() <= 1 ? soloWaits_ + 1 : 0;
        }
    }
    for (;;) {
        if (me.leads) co_await flush(me);
        if (me.state == Writer::State::sent || me.state == Writer::State::failed) break;
        co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
            [&me](Writer::Wake wake) { me.wake.emplace(std::move(wake)); }, asio::use_awaitable);
    }
    ec = me.ec;
}

asio::awaitable<void> Connection::flush(Writer& me) {
    me.leads = false;
    while (me.state == Writer::State::queued || me.state == Writer::State::sending) {
        if (closed_) {
            for (Writer* w : queued_.writers) finishWriter(*w, Writer::State::failed, Error::closed, &me);
            queued_.writers.clear();
            queued_.used = 0;
            break;
        }
        std::swap(queued_, sending_);
        for (Writer* w : sending_.writers) w->state = Writer::State::sending;
        error_code ec;
        co_await stream_->writeAll({asio::buffer(sending_.bytes.data(), sending_.used), asio::const_buffer()}, ec);
        if (ec) closeNow();
        for (Writer* w : sending_.writers) {
            if (ec) {
                finishWriter(*w, Writer::State::failed, w->stopped ? Error::cancelled : Error::closed, &me);
            } else {
                finishWriter(*w, Writer::State::sent, {}, &me);
            }
        }
        sending_.writers.clear();
        sending_.used = 0;
    }
    if (queued_.writers.empty()) {
        leading_ = false;
        co_return;
    }
    Writer& next = *queued_.writers.front();
    next.leads = true;
    wakeWriter(next);
}

void Connection::wakeWriter(Writer& w) {
    if (!w.wake) return;
    auto wake = std::move(*w.wake);
    w.wake.reset();
    asio::post(std::move(wake));
}

void Connection::finishWriter(Writer& w, Writer::State state, error_code ec, const Writer* self) {
    w.state = state;
    w.ec = ec;
    if (&w != self) wakeWriter(w);
}

void Connection::onWriterStop(Writer& w) noexcept {
    if (w.state == Writer::State::sending) {
        // Part of the frame may be on the wire: it cannot be taken back.
        w.stopped = true;
        closeNow();
        return;
    }
    if (w.state != Writer::State::queued) return;
    // Still waiting for its turn: take the frame out of the batch and fail alone.
    auto& writers = queued_.writers;
    auto it = std::find(writers.begin(), writers.end(), &w);
    std::byte* base = queued_.bytes.data();
    std::memmove(base + w.offset, base + w.offset + w.size, queued_.used - w.offset - w.size);
    queued_.used -= w.size;
    for (auto later = it + 1; later != writers.end(); ++later) (*later)->offset -= w.size;
    const bool led = w.leads;
    writers.erase(it);
    w.leads = false;
    finishWriter(w, Writer::State::failed, Error::cancelled, nullptr);
    if (led) {
        // It was about to lead: the lead passes to the next queued frame.
        if (writers.empty()) {
            leading_ = false;
        } else {
            Writer& next = *writers.front();
            next.leads = true;
            wakeWriter(next);
        }
    }
}

asio::awaitable<void> Connection::writeControl(std::uint8_t opcode, std::span<const std::byte> payload,
                                               std::stop_token token, error_code& ec) {
    co_await sendFrame(opcode, payload.first(std::min(payload.size(), maxControlPayload)), token, ec);
}

asio::awaitable<void> Connection::writeClose(std::uint16_t code, std::string_view reason) {
    if (closeSent_ || closed_) co_return;
    std::array<std::byte, maxControlPayload> payload;
    std::size_t n = 0;
    if (code != statusNoStatus) {
        payload[0] = std::byte{static_cast<std::uint8_t>(code >> 8)};
        payload[1] = std::byte{static_cast<std::uint8_t>(code)};
        const std::size_t r = std::min(reason.size(), maxCloseReason);
        std::memcpy(payload.data() + 2, reason.data(), r);
        n = 2 + r;
    }
    Deadline limit(co_await asio::this_coro::executor, std::stop_token{}, controlTimeout);
    error_code ignored;
    co_await writeControl(opClose, std::span(payload.data(), n), limit.token(), ignored);
}

asio::awaitable<void> Connection::fail(std::uint16_t code, std::string_view reason, error_code& ec) {
    co_await writeClose(code, reason);
    closeNow();
    ec = code == statusMessageTooBig ? Error::messageTooBig : Error::protocol;
}

asio::awaitable<bool> Connection::handleControl(const FrameHeader& h, std::stop_token token, error_code& ec) {
    Deadline limit(co_await asio::this_coro::executor, token, controlTimeout);
    auto guard = onStop(limit.token(), [this]() noexcept { closeNow(); });
    std::array<std::byte, maxControlPayload> payload;
    const std::size_t n = static_cast<std::size_t>(h.length);
    if (!co_await readPayload(h, 0, n, payload.data(), ec)) co_return false;
    if (h.opcode == opPing) {
        co_await writeControl(opPong, std::span(payload.data(), n), limit.token(), ec);
        co_return !ec;
    }
    if (h.opcode == opPong) co_return true;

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
    ec = Error::peerClosed;
    co_return false;
}

asio::awaitable<Message> Connection::read(std::stop_token token, error_code& ec) {
    ec = {};
    // Usually the next message is already here, behind the last one: no wait, no stop to watch for.
    if (!closed_ && !token.stop_requested()) {
        Message m;
        if (takeBufferedMessage(m)) co_return m;
    }
    auto guard = onStop(token, [this]() noexcept { closeNow(); });
    auto failed = [&]() {
        if (token.stop_requested()) ec = Error::cancelled;
        return Message{};
    };
    if (closed_) {
        ec = Error::closed;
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
    std::uint64_t offset = 0;
    std::uint64_t remaining = h.length;
    while (remaining > 0) {
        // Read at most one byte past the limit: that byte proves the message too long.
        const std::size_t room = readLimit_ + 1 - message_.size();
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, room));
        const std::size_t old = message_.size();
        message_.resize(old + take);
        if (!co_await readPayload(h, offset, take, message_.data() + old, ec)) co_return false;
        offset += take;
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
    co_await sendFrame(static_cast<std::uint8_t>(type), data, token, ec);
}

asio::awaitable<void> Connection::writeRun(std::stop_token token, MessageType type, std::span<const std::byte> first,
                                           MoreMessages& more, error_code& ec) {
    co_await sendFrame(static_cast<std::uint8_t>(type), first, token, ec, &more);
}

asio::awaitable<void> Connection::close(std::uint16_t code, std::string_view reason, std::stop_token token) {
    if (closed_) co_return;
    auto stopped = onStop(token, [this]() noexcept { closeNow(); });
    co_await writeClose(code, reason);
    Deadline limit(co_await asio::this_coro::executor, std::stop_token{}, controlTimeout);
    auto guard = onStop(limit.token(), [this]() noexcept { closeNow(); });
    error_code ec;
    while (!closed_) {
        FrameHeader h;
        if (!co_await readHeader(h, ec)) break;
        if (!co_await readPayload(h, 0, static_cast<std::size_t>(std::min<std::uint64_t>(h.length, SIZE_MAX)), nullptr, ec)) {
            break;
        }
        if (h.opcode == opClose) break;
    }
    closeNow();
}

}  // namespace kestrune::ws
