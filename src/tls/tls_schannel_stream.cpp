// The record stream of an established SChannel context: DecryptMessage on
// what the socket gives, EncryptMessage for the caller's writes, and the
// TLS 1.3 post-handshake messages between them.
//
// What Windows does and Wine does not (Wine 8 negotiates TLS 1.2 only and
// handles post-handshake messages inside its own SChannel), as Microsoft
// documents it and as the tests' stubbed SSPI models it:
//  - DecryptMessage answers SEC_I_RENEGOTIATE for every TLS 1.3
//    NewSessionTicket and KeyUpdate. The client then calls
//    InitializeSecurityContextW with the bytes DecryptMessage left in
//    SECBUFFER_EXTRA (none at all when the message was the last thing read);
//    once that call says SEC_E_OK, whatever it leaves in SECBUFFER_EXTRA is
//    application records, which go back to DecryptMessage, never to
//    InitializeSecurityContextW. A TLS 1.2 renegotiation is refused.
#include "tls/tls_schannel.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>

#include "async/error.hpp"

namespace kestrune::tls {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace schannel {

Stream::Stream(tcp::socket sock, CredHandle cred, CtxtHandle ctx, const SecPkgContext_StreamSizes& sizes,
               DWORD protocol, std::vector<char> pending, std::wstring target, const Sspi& sspi)
    : sock_(std::move(sock)),
      cred_(cred),
      ctx_(ctx),
      sizes_(sizes),
      protocol_(protocol),
      target_(std::move(target)),
      sspi_(sspi),
      exchangeWake_(sock_.get_executor()) {
    in_->bytes = std::move(pending);
}

Stream::~Stream() {
    close();
    sspi_.deleteContext(&ctx_);
    sspi_.freeCredentials(&cred_);
}

namespace {

// The task that waits for slot's operation resumes later on the loop with
// async::Error::closed; the operation itself is left to the system.
void abandon(Stream::IoSlot& slot) {
    if (!slot.waiter) return;
    slot.abandoned = true;
    slot.ec = async::Error::closed;
    slot.transferred = 0;
    auto waiter = std::move(*slot.waiter);
    slot.waiter.reset();
    asio::post(std::move(waiter));
}

// Starts one socket operation on slot's bytes with start(handler) and waits
// for it, or for abandon(). The handler holds the slot: a completion after
// abandon() finds nobody waiting and ends there.
template <class Start>
asio::awaitable<std::size_t> perform(std::shared_ptr<Stream::IoSlot> slot, Start start, error_code& ec) {
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [&slot, &start](Stream::IoSlot::Waiter waiter) {
            slot->waiter.emplace(std::move(waiter));
            start([slot](const error_code& e, std::size_t n) {
                if (!slot->waiter) return;
                slot->ec = e;
                slot->transferred = n;
                auto resume = std::move(*slot->waiter);
                slot->waiter.reset();
                std::move(resume)();
            });
        },
        asio::use_awaitable);
    ec = slot->ec;
    co_return slot->transferred;
}

}  // namespace

void Stream::close() noexcept {
    if (closed_) return;
    closed_ = true;
    error_code ignored;
    // Cancelled first: Wine completes a send that waits for room, and a read
    // beside it, only when they are cancelled before the socket is closed.
    sock_.cancel(ignored);
    sock_.close(ignored);
    abandon(*in_);
    abandon(*out_);
    exchangeWake_.notify();
}

asio::awaitable<void> Stream::receive(error_code& ec) {
    if (closed_) {
        ec = async::Error::closed;
        co_return;
    }
    const std::shared_ptr<IoSlot> slot = in_;
    const std::size_t old = slot->bytes.size();
    slot->bytes.resize(old + receiveChunk);
    const std::size_t got = co_await perform(
        slot,
        [this, at = slot->bytes.data() + old](auto done) {
            sock_.async_read_some(asio::buffer(at, receiveChunk), std::move(done));
        },
        ec);
    // Abandoned: the system may still write into the bytes, and the stream may be gone.
    if (slot->abandoned) co_return;
    slot->bytes.resize(old + (ec ? 0 : got));
}

asio::awaitable<void> Stream::send(std::size_t size, error_code& ec) {
    if (closed_) {
        ec = async::Error::closed;
        co_return;
    }
    co_await perform(
        out_,
        [this, data = out_->bytes.data(), size](auto done) {
            asio::async_write(sock_, asio::buffer(data, size), std::move(done));
        },
        ec);
}

Stream::Step Stream::decryptOne(error_code& ec) {
    SecBuffer buffers[4] = {{static_cast<ULONG>(in_->bytes.size()), SECBUFFER_DATA, in_->bytes.data()}, emptyBuffer(),
                            emptyBuffer(), emptyBuffer()};
    SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
    const SECURITY_STATUS status = sspi_.decrypt(&ctx_, &desc, 0, nullptr);
    if (status == SEC_E_INCOMPLETE_MESSAGE) return Step::needMore;
    if (status != SEC_E_OK && status != SEC_I_RENEGOTIATE && status != SEC_I_CONTEXT_EXPIRED) {
        ec = async::Error::tls;
        return Step::progressed;
    }
    std::size_t decrypted = 0;
    for (const SecBuffer& b : buffers) {
        if (b.BufferType == SECBUFFER_DATA && b.cbBuffer > 0) {
            if (plainPos_ == plain_.size()) {
                plain_.clear();
                plainPos_ = 0;
            }
            plain_.append(static_cast<const char*>(b.pvBuffer), b.cbBuffer);
            decrypted += b.cbBuffer;
        }
    }
    const std::size_t before = in_->bytes.size();
    keepExtra(in_->bytes, findExtra(buffers, 4));
    const bool consumed = in_->bytes.size() < before;
    if (status == SEC_I_CONTEXT_EXPIRED) {
        peerClosed_ = true;  // the peer's close_notify
        return Step::progressed;
    }
    if (status == SEC_I_RENEGOTIATE) {
        if (facts_) {
            ++facts_->renegotiations;
            if (findExtra(buffers, 4) != nullptr) ++facts_->renegotiationsWithExtra;
        }
        // A post-handshake message is taken only on TLS 1.3 (tickets, key
        // updates). On anything older it is a renegotiation, which the lobby
        // never needs and whose new certificate would go unchecked.
        if ((protocol_ & SP_PROT_TLS1_3) == 0) {
            ec = async::Error::tls;
            broken_ = true;  // SChannel now waits for a handshake that never comes
            exchangeWake_.notify();
            return Step::progressed;
        }
        exchangePending_ = true;
        renegotiateConsumed_ = consumed;
        return Step::handshake;
    }
    if (!consumed && decrypted == 0) ec = async::Error::tls;  // SEC_E_OK that took nothing would come back forever
    return Step::progressed;
}

// The exchange's steps hand their tokens to the writers' side of the stream
// and read through the stream's own slot.
class Stream::ExchangeIo final : public StepIo {
public:
    explicit ExchangeIo(Stream& s) : s_(s) {}

    // The token joins those that wait, ahead of any record encrypted from
    // now on. A writer that holds the socket sends it before its next record
    // or before it lets go (a failed step's alert too), so that the read
    // never waits behind a writer's send that waits for room. With the socket
    // free the reader sends it itself and waits for that send: while the
    // peer reads nothing, decrypting what was already received waits too, as
    // any write would; the connection's deadlines end that wait.
    asio::awaitable<void> sendToken(std::string token, error_code& ec) override {
        s_.tokensOut_ += token;
        if (!s_.sendLock_.tryLock()) {
            s_.exchangeWake_.notify();
            co_return;
        }
        async::AsyncLockGuard held(s_.sendLock_);
        co_await s_.sendTokens(ec);
    }

    asio::awaitable<void> receiveMore(error_code& ec) override { co_await s_.receive(ec); }

private:
    Stream& s_;
};

// SEC_I_RENEGOTIATE: a TLS 1.3 post-handshake message (a session ticket or a
// key update). From that answer on, SChannel neither encrypts nor decrypts
// until InitializeSecurityContextW has completed the message, so its first
// step runs at once, with what DecryptMessage left behind the message
// (possibly nothing), and writers wait for the last. What the steps leave
// then is application records, for DecryptMessage.
asio::awaitable<void> Stream::exchange(error_code& ec) {
    bool haveContext = true;
    ExchangeIo io(*this);
    const bool progressed = co_await negotiate(sspi_, cred_, ctx_, haveContext, target_, in_->bytes, io, ec,
                                               facts_ ? &facts_->postHandshakeSteps : nullptr);
    if (!ec && !renegotiateConsumed_ && !progressed) {
        // Neither DecryptMessage nor the handshake took a byte: the same
        // bytes would come round again.
        ec = async::Error::tls;
    }
    if (ec) {
        broken_ = true;
        exchangeWake_.notify();
        co_return;
    }
    exchangePending_ = false;
    exchangeWake_.notify();
    SecPkgContext_StreamSizes sizes{};
    if (sspi_.query(&ctx_, SECPKG_ATTR_STREAM_SIZES, &sizes) == SEC_E_OK) sizes_ = sizes;
}

asio::awaitable<void> Stream::sendTokens(error_code& ec) {
    while (!tokensOut_.empty() && !ec) {
        out_->bytes.assign(tokensOut_.begin(), tokensOut_.end());
        tokensOut_.clear();
        co_await send(out_->bytes.size(), ec);
    }
}

asio::awaitable<void> Stream::clearForRecord(error_code& ec) {
    for (;;) {
        if (closed_) {
            ec = async::Error::closed;
            co_return;
        }
        // Tokens first, even when the exchange failed: a failed step's
        // alert tells the peer why.
        if (!tokensOut_.empty()) {
            co_await sendTokens(ec);
            if (ec) co_return;
            continue;
        }
        if (broken_) {
            ec = async::Error::tls;
            co_return;
        }
        if (!exchangePending_) co_return;
        co_await exchangeWake_.wait();
    }
}

asio::awaitable<std::size_t> Stream::readSome(asio::mutable_buffer into, error_code& ec) {
    for (;;) {
        if (plainPos_ < plain_.size()) {
            const std::size_t n = std::min(into.size(), plain_.size() - plainPos_);
            std::memcpy(into.data(), plain_.data() + plainPos_, n);
            plainPos_ += n;
            co_return n;
        }
        if (peerClosed_) {
            ec = asio::error::eof;
            co_return 0;
        }
        Step step = Step::needMore;
        if (!in_->bytes.empty()) {
            step = decryptOne(ec);
            if (ec) co_return 0;
        }
        if (step == Step::handshake) {
            co_await exchange(ec);
            if (ec) co_return 0;
        } else if (step == Step::needMore) {
            co_await receive(ec);
            if (ec) co_return 0;
        }
    }
}

asio::awaitable<void> Stream::writeAll(std::array<asio::const_buffer, 2> bufs, error_code& ec) {
    if (!co_await sendLock_.lock(std::stop_token{})) {
        ec = async::Error::closed;
        co_return;
    }
    async::AsyncLockGuard held(sendLock_);
    // Both buffers go into as few records as the record size allows.
    std::size_t which = 0, offset = 0;
    auto remaining = [&]() {
        std::size_t n = 0;
        for (std::size_t i = which; i < bufs.size(); ++i) n += bufs[i].size() - (i == which ? offset : 0);
        return n;
    };
    while (remaining() > 0) {
        co_await clearForRecord(ec);
        if (ec) co_return;
        const std::size_t size = std::min<std::size_t>(remaining(), sizes_.cbMaximumMessage);
        std::vector<char>& record = out_->bytes;
        record.resize(sizes_.cbHeader + size + sizes_.cbTrailer);
        char* body = record.data() + sizes_.cbHeader;
        for (std::size_t filled = 0; filled < size;) {
            if (offset == bufs[which].size()) {
                ++which;
                offset = 0;
                continue;
            }
            const std::size_t n = std::min(size - filled, bufs[which].size() - offset);
            std::memcpy(body + filled, static_cast<const char*>(bufs[which].data()) + offset, n);
            filled += n;
            offset += n;
        }
        SecBuffer buffers[4] = {{sizes_.cbHeader, SECBUFFER_STREAM_HEADER, record.data()},
                                {static_cast<ULONG>(size), SECBUFFER_DATA, body},
                                {sizes_.cbTrailer, SECBUFFER_STREAM_TRAILER, body + size},
                                emptyBuffer()};
        SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
        if (sspi_.encrypt(&ctx_, 0, &desc, 0) != SEC_E_OK) {
            ec = async::Error::tls;
            co_return;
        }
        const std::size_t total = buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer;
        co_await send(total, ec);
        if (ec) co_return;
    }
    // A token that came while the last record went out leaves now, not with
    // the next write.
    co_await sendTokens(ec);
}

}  // namespace schannel

}  // namespace kestrune::tls
