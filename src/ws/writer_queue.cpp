#include "ws/writer_queue.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <algorithm>
#include <cstring>

#include "async/cancel.hpp"
#include "async/error.hpp"

namespace kestrune::ws {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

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

constexpr std::uint8_t opClose = 8;
constexpr std::uint8_t opPing = 9;
constexpr std::uint8_t opPong = 10;

// out[i] = in[i] ^ key[i % 4], eight bytes at a time.
void applyMask(std::byte* out, const std::byte* in, std::size_t n, const std::array<std::byte, 4>& key) {
    std::array<std::byte, 8> k8;
    for (std::size_t i = 0; i < k8.size(); ++i) k8[i] = key[i % 4];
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

std::size_t putHeader(std::byte* out, std::uint8_t opcode, std::size_t length, const std::array<std::byte, 4>& mask) {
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

}  // namespace

WriterQueue::WriterQueue(std::shared_ptr<async::Transport> transport, RandomSource random)
    : transport_(std::move(transport)), random_(random) {}

bool WriterQueue::nextMask(std::array<std::byte, 4>& mask) {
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

std::size_t WriterQueue::queueFrame(std::uint8_t opcode, std::span<const std::byte> payload,
                                    const std::array<std::byte, 4>& mask) {
    const std::size_t at = queued_.used;
    if (queued_.bytes.size() < at + maxHeader + payload.size()) {
        // Grows to the largest batch once; the two batches swap, so both settle.
        queued_.bytes.resize(std::max(at + maxHeader + payload.size(), 2 * queued_.bytes.size()));
    }
    std::byte* frame = queued_.bytes.data() + at;
    const std::size_t header = putHeader(frame, opcode, payload.size(), mask);
    applyMask(frame + header, payload.data(), payload.size(), mask);
    queued_.used += header + payload.size();
    return header + payload.size();
}

asio::awaitable<void> WriterQueue::send(std::uint8_t opcode, std::span<const std::byte> payload,
                                        std::stop_token token, error_code& ec, MoreMessages* more) {
    ec = {};
    if (transport_->closed) {
        ec = async::Error::closed;
        co_return;
    }
    // Nothing may follow our close frame. The close is the reader's business:
    // a writer turned away here has lost nothing that the peer still takes.
    if (closeQueued_) {
        ec = async::Error::closing;
        co_return;
    }
    if (token.stop_requested()) {
        ec = async::Error::cancelled;
        co_return;
    }
    std::array<std::byte, 4> mask;
    if (!nextMask(mask)) {
        transport_->closeNow();
        ec = async::Error::random;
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
            transport_->closeNow();
            ec = async::Error::random;
            co_return;
        }
        me.size += queueFrame(opcode, next, mask);
    }
    if (queued_.writers.empty()) queued_.since = std::chrono::steady_clock::now();
    queued_.writers.push_back(&me);
    if (opcode == opClose) closeQueued_ = true;

    auto guard = async::onStop(token, [this, &me]() noexcept { onWriterStop(me); });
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
            soloWaits_ = queued_.writers.size() <= 1 ? std::min(soloWaits_ + 1, soloWaitsBeforeGoingAtOnce) : 0;
        }
    }
    for (;;) {
        if (me.leads) co_await flush(&me);
        if (me.state == Writer::State::sent || me.state == Writer::State::failed) break;
        co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
            [&me](Writer::Wake wake) { me.wake.emplace(std::move(wake)); }, asio::use_awaitable);
    }
    ec = me.ec;
}

asio::awaitable<void> WriterQueue::flush(Writer* me) {
    if (me != nullptr) me->leads = false;
    for (;;) {
        // A writer leads until its own frames are done; the control frames'
        // task while only they wait.
        const bool more = me != nullptr ? me->state == Writer::State::queued || me->state == Writer::State::sending
                                        : queued_.writers.empty() && controlWaiting();
        if (!more) break;
        if (transport_->closed) {
            for (Writer* w : queued_.writers) finishWriter(*w, Writer::State::failed, async::Error::closed, me);
            queued_.writers.clear();
            queued_.used = 0;
            pongQueued_.size = 0;
            pingQueued_.size = 0;
            break;
        }
        std::swap(queued_, sending_);
        for (Writer* w : sending_.writers) w->state = Writer::State::sending;
        // The pong answers the latest ping, and our ping asks whether the
        // peer is still there: neither waits behind the frames queued before
        // it.
        asio::const_buffer control;
        std::optional<std::chrono::steady_clock::time_point> since;
        if (!sending_.writers.empty()) since = sending_.since;
        const auto older = [&since](std::chrono::steady_clock::time_point t) { since = since ? std::min(*since, t) : t; };
        bool pingGoing = false;
        if (controlWaiting()) {
            std::memcpy(controlSending_.data(), pongQueued_.bytes.data(), pongQueued_.size);
            std::memcpy(controlSending_.data() + pongQueued_.size, pingQueued_.bytes.data(), pingQueued_.size);
            control = asio::buffer(controlSending_.data(), pongQueued_.size + pingQueued_.size);
            pongSending_ = pongQueued_.size > 0;
            pingGoing = pingQueued_.size > 0;
            if (pongSending_) older(pongQueuedAt_);
            if (pingGoing) older(pingQueuedAt_);
            pongQueued_.size = 0;
            pingQueued_.size = 0;
        }
        writing_ = true;
        writingBytes_ = control.size() + sending_.used;
        writingSince_ = since.value_or(std::chrono::steady_clock::time_point{});
        // The round trip starts here: behind the write that was under way, if
        // any, and ahead of every frame still queued.
        if (pingGoing && pingObserver_) pingObserver_->pingHanded(pingQueuedTag_, std::chrono::steady_clock::now());
        error_code ec;
        co_await transport_->stream->writeAll({control, asio::buffer(sending_.bytes.data(), sending_.used)}, ec);
        writing_ = false;
        if (ec) {
            transport_->closeNow();
        } else {
            bytesWritten_ += writingBytes_;
        }
        if (pongSending_) {
            pongSending_ = false;
            if (!ec) armPongLimit();
        }
        for (Writer* w : sending_.writers) {
            if (ec) {
                finishWriter(*w, Writer::State::failed, w->stopped ? async::Error::cancelled : async::Error::closed, me);
            } else {
                finishWriter(*w, Writer::State::sent, {}, me);
            }
        }
        sending_.writers.clear();
        sending_.used = 0;
    }
    if (queued_.writers.empty()) {
        leading_ = false;
        // A pong or ping that came during our last write does not keep us waiting.
        if (controlWaiting()) startControlLeader();
        co_return;
    }
    Writer& next = *queued_.writers.front();
    next.leads = true;
    wakeWriter(next);
}

bool WriterQueue::putControl(ControlFrame& slot, std::uint8_t opcode, std::span<const std::byte> payload) {
    std::array<std::byte, 4> mask;
    if (!nextMask(mask)) {
        transport_->closeNow();
        return false;
    }
    payload = payload.first(std::min(payload.size(), maxControlPayload));
    const std::size_t header = putHeader(slot.bytes.data(), opcode, payload.size(), mask);
    applyMask(slot.bytes.data() + header, payload.data(), payload.size(), mask);
    slot.size = header + payload.size();
    return true;
}

bool WriterQueue::queuePong(const asio::any_io_executor& ex, std::span<const std::byte> payload,
                            std::chrono::steady_clock::duration limit) {
    if (transport_->closed || closeQueued_) return true;
    const bool unanswered = pongQueued_.size > 0 || pongSending_;
    if (pongQueued_.size == 0) pongQueuedAt_ = std::chrono::steady_clock::now();
    if (!putControl(pongQueued_, opPong, payload)) return false;
    if (!executor_) executor_.emplace(ex);
    if (!pongLimit_) pongLimit_.emplace(ex);
    pongLimitAfter_ = limit;
    // A ping still unanswered before this one keeps its earlier limit.
    if (!unanswered) armPongLimit();
    if (!leading_) startControlLeader();
    return true;
}

bool WriterQueue::queuePing(const asio::any_io_executor& ex, std::span<const std::byte> payload,
                            std::uint64_t tag) {
    if (transport_->closed || closeQueued_) return true;
    if (!putControl(pingQueued_, opPing, payload)) return false;
    pingQueuedAt_ = std::chrono::steady_clock::now();
    pingQueuedTag_ = tag;
    if (!executor_) executor_.emplace(ex);
    if (!leading_) startControlLeader();
    return true;
}

QueueState WriterQueue::waiting() const {
    QueueState q;
    q.bytes = queued_.used + pongQueued_.size + pingQueued_.size + (writing_ ? writingBytes_ : 0);
    const auto older = [&q](std::chrono::steady_clock::time_point t) { q.oldest = q.oldest ? std::min(*q.oldest, t) : t; };
    if (writing_ && writingBytes_ > 0) older(writingSince_);
    if (!queued_.writers.empty()) older(queued_.since);
    if (pongQueued_.size > 0) older(pongQueuedAt_);
    if (pingQueued_.size > 0) older(pingQueuedAt_);
    return q;
}

void WriterQueue::armPongLimit() {
    const std::uint64_t n = ++pongLimitRuns_;
    if (pongQueued_.size == 0) {
        pongLimit_->cancel();
        return;
    }
    pongLimit_->expires_at(pongQueuedAt_ + pongLimitAfter_);
    pongLimit_->async_wait([weak = weak_from_this(), n](const error_code& ec) {
        const std::shared_ptr<WriterQueue> self = weak.lock();
        if (ec || !self || n != self->pongLimitRuns_) return;
        self->transport_->closeNow();
    });
}

void WriterQueue::startControlLeader() {
    // The lead is taken now: a writer that comes before the task runs queues
    // behind, and the control frames then leave ahead of it.
    leading_ = true;
    asio::co_spawn(*executor_, leadControl(shared_from_this()), asio::detached);
}

asio::awaitable<void> WriterQueue::leadControl(std::shared_ptr<WriterQueue> self) { co_await self->flush(nullptr); }

void WriterQueue::wakeWriter(Writer& w) {
    if (!w.wake) return;
    auto wake = std::move(*w.wake);
    w.wake.reset();
    asio::post(std::move(wake));
}

void WriterQueue::finishWriter(Writer& w, Writer::State state, error_code ec, const Writer* self) {
    w.state = state;
    w.ec = ec;
    if (&w != self) wakeWriter(w);
}

void WriterQueue::onWriterStop(Writer& w) noexcept {
    if (w.state == Writer::State::sending) {
        // Part of the frame may be on the wire: it cannot be taken back.
        w.stopped = true;
        transport_->closeNow();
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
    finishWriter(w, Writer::State::failed, async::Error::cancelled, nullptr);
    if (led) {
        // It was about to lead: the lead passes to the next queued frame, or
        // to a task of the control frames' own when only they wait.
        if (writers.empty()) {
            leading_ = false;
            if (controlWaiting()) startControlLeader();
        } else {
            Writer& next = *writers.front();
            next.leads = true;
            wakeWriter(next);
        }
    }
}

}  // namespace kestrune::ws
