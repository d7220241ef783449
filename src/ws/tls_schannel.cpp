// The TLS seam over the system's SChannel (SSPI). The server is verified by
// hand after the handshake: the automatic validation is switched off because
// it does not check names or chains everywhere (Wine's passes a wrong name
// and an unknown CA), and because SSL_CERT_FILE must be able to replace the
// system's roots.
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
//  - A server may ask for an optional client certificate
//    (SEC_I_INCOMPLETE_CREDENTIALS); the handshake goes on without one.
//  - CertGetCertificateChain may fetch an intermediate or a root over the
//    network for many seconds, so it runs on a thread of its own.
#include "ws/tls_schannel.hpp"

#include <wincrypt.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "ws/cancel.hpp"
#include "ws/error.hpp"
#include "ws/tls.hpp"

namespace kestrune::ws {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// Handshake messages are small; a peer that sends more without completing one is broken.
constexpr std::size_t maxHandshakeInput = 256 * 1024;

// The longest CertGetCertificateChain waits for one URL (a missing
// intermediate, an updated root); the connect deadline bounds the whole start.
constexpr DWORD urlRetrievalTimeoutMs = 8000;

}  // namespace

namespace schannel {

namespace {

constexpr std::size_t receiveChunk = 16 * 1024 + 512;  // one TLS record and its overhead

SecBuffer emptyBuffer() { return SecBuffer{0, SECBUFFER_EMPTY, nullptr}; }

// Appends what one read of the socket gives to in.
asio::awaitable<void> receiveInto(tcp::socket& sock, std::vector<char>& in, error_code& ec) {
    const std::size_t old = in.size();
    in.resize(old + receiveChunk);
    const std::size_t got = co_await sock.async_read_some(asio::buffer(in.data() + old, receiveChunk),
                                                          asio::redirect_error(asio::use_awaitable, ec));
    in.resize(old + (ec ? 0 : got));
}

// The SECBUFFER_EXTRA among buffers, if any.
const SecBuffer* findExtra(const SecBuffer* buffers, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        if (buffers[i].BufferType == SECBUFFER_EXTRA && buffers[i].cbBuffer > 0) return &buffers[i];
    }
    return nullptr;
}

// The bytes that SSPI left unprocessed move to the front of in and are all
// that stays. They are the last cbBuffer bytes of the input, as Microsoft
// documents them; when pvBuffer points inside the input (DecryptMessage sets
// it so), they are taken from there.
void keepExtra(std::vector<char>& in, const SecBuffer* extra) {
    if (extra == nullptr || in.empty()) {
        in.clear();
        return;
    }
    const std::size_t n = std::min<std::size_t>(extra->cbBuffer, in.size());
    const auto base = reinterpret_cast<std::uintptr_t>(in.data());
    const auto at = reinterpret_cast<std::uintptr_t>(extra->pvBuffer);
    std::size_t from = in.size() - n;
    if (at >= base && at - base <= in.size() - n) from = at - base;
    std::memmove(in.data(), in.data() + from, n);
    in.resize(n);
}

// A post-handshake message is taken only on TLS 1.3 (tickets, key updates).
// On anything older it is a renegotiation, which the lobby never needs and
// whose new certificate would go unchecked.
bool postHandshakeAllowed(const Sspi& sspi, CtxtHandle& ctx) {
    SecPkgContext_ConnectionInfo info{};
    if (sspi.query(&ctx, SECPKG_ATTR_CONNECTION_INFO, &info) != SEC_E_OK) return false;
    return (info.dwProtocol & SP_PROT_TLS1_3) != 0;
}

// One InitializeSecurityContextW call: the first of a handshake (no context,
// no input) or a later one with in as its SECBUFFER_TOKEN. The token it
// produced lands in token. After SEC_E_OK and SEC_I_CONTINUE_NEEDED, in keeps
// only what was left unprocessed; after anything else it is untouched (more
// bytes join it, or the same input goes in again).
SECURITY_STATUS initializeStep(const Sspi& sspi, CredHandle& cred, CtxtHandle& ctx, bool first,
                               const std::wstring& target, ULONG flags, std::vector<char>& in, std::string& token) {
    wchar_t* name = target.empty() ? nullptr : const_cast<wchar_t*>(target.c_str());
    SecBuffer input[2] = {{static_cast<ULONG>(in.size()), SECBUFFER_TOKEN, in.empty() ? nullptr : in.data()},
                          emptyBuffer()};
    SecBufferDesc inDesc{SECBUFFER_VERSION, 2, input};
    SecBuffer out[1] = {{0, SECBUFFER_TOKEN, nullptr}};
    SecBufferDesc outDesc{SECBUFFER_VERSION, 1, out};
    ULONG attributes = 0;
    // phNewContext is always the context: on the first call it receives the
    // new handle, on later ones it is the same handle again.
    const SECURITY_STATUS status = sspi.initialize(&cred, first ? nullptr : &ctx, name, flags, 0, 0,
                                                   first ? nullptr : &inDesc, 0, &ctx, &outDesc, &attributes, nullptr);
    token.clear();
    if (out[0].pvBuffer != nullptr) {
        token.assign(static_cast<const char*>(out[0].pvBuffer), out[0].cbBuffer);
        sspi.freeBuffer(out[0].pvBuffer);
    }
    if (!first && (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED)) keepExtra(in, findExtra(input, 2));
    return status;
}

}  // namespace

asio::awaitable<bool> negotiate(tcp::socket& sock, const Sspi& sspi, CredHandle& cred, CtxtHandle& ctx,
                                bool& haveContext, const std::wstring& target, std::vector<char>& in,
                                AsyncMutex* sendLock, error_code& ec) {
    ULONG flags = contextFlags;
    bool progressed = false;
    std::string token;
    for (;;) {
        const bool first = !haveContext;
        const std::size_t before = in.size();
        SECURITY_STATUS status;
        {
            std::optional<AsyncLockGuard> held;
            if (sendLock != nullptr) {
                if (!co_await sendLock->lock(std::stop_token{})) {
                    ec = Error::closed;
                    co_return progressed;
                }
                held.emplace(*sendLock);
            }
            status = initializeStep(sspi, cred, ctx, first, target, flags, in, token);
            if (first && !FAILED(status)) haveContext = true;
            // The answer to SEC_I_INCOMPLETE_CREDENTIALS is the same call
            // again, so what it produced stays here; everything else goes out,
            // an alert that comes with a failure included.
            if (!token.empty() && status != SEC_I_INCOMPLETE_CREDENTIALS) {
                progressed = true;
                error_code sent;
                co_await asio::async_write(sock, asio::buffer(token), asio::redirect_error(asio::use_awaitable, sent));
                if (sent && !FAILED(status)) {
                    ec = sent;
                    co_return progressed;
                }
            }
        }
        const bool consumed = !first && in.size() < before;
        progressed = progressed || consumed;
        if (status == SEC_E_OK) co_return progressed;
        if (status == SEC_I_INCOMPLETE_CREDENTIALS) {
            // The server asks for an optional client certificate: go on without
            // one, once. Asked again, the step would only repeat itself.
            if ((flags & ISC_REQ_USE_SUPPLIED_CREDS) != 0) {
                ec = Error::tls;
                co_return progressed;
            }
            flags |= ISC_REQ_USE_SUPPLIED_CREDS;
            continue;
        }
        if (status == SEC_I_CONTINUE_NEEDED) {
            // A step that took nothing of its input and said nothing would be
            // taken again and again: that is a broken exchange, not progress.
            if (!first && !consumed && token.empty() && !in.empty()) {
                ec = Error::tls;
                co_return progressed;
            }
            if (!in.empty()) continue;
        } else if (status != SEC_E_INCOMPLETE_MESSAGE) {
            ec = Error::tls;
            co_return progressed;
        }
        // SSPI waits for more of the peer's handshake.
        if (in.size() > maxHandshakeInput) {
            ec = Error::tls;
            co_return progressed;
        }
        co_await receiveInto(sock, in, ec);
        if (ec) co_return progressed;
    }
}

// A deliberate exception to the program's one thread (docs/architecture.md):
// CertGetCertificateChain may fetch over the network, synchronously, for many
// seconds, and nothing on the loop may wait for that. The thread gets only
// what check owns, never the program's state, and shares nothing with the
// loop but the hand-over below; its verdict comes back to the loop through
// the executor (Asio's scheduler keeps its lock, so posting from another
// thread is safe).
asio::awaitable<bool> checkOffLoop(std::function<bool()> check, std::stop_token token, error_code& ec) {
    // The loop's side: only the loop touches it.
    struct Verdict {
        explicit Verdict(const asio::any_io_executor& ex) : wake(ex) {}
        Wakeup wake;
        std::optional<bool> ok;
    };
    // The hand-over, shared with the thread under its mutex. Once the loop
    // stops waiting it empties both members, and the thread then touches
    // neither the executor nor the loop's objects again.
    struct Bridge {
        std::mutex mu;
        std::optional<asio::any_io_executor> loop;
        std::shared_ptr<Verdict> verdict;
    };
    if (token.stop_requested()) {
        ec = Error::cancelled;
        co_return false;
    }
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    auto verdict = std::make_shared<Verdict>(ex);
    auto bridge = std::make_shared<Bridge>();
    bridge->loop = ex;
    bridge->verdict = verdict;
    struct StopWaiting {
        Bridge& b;
        ~StopWaiting() {
            std::lock_guard lock(b.mu);
            b.loop.reset();
            b.verdict.reset();
        }
    } stopWaiting{*bridge};
    try {
        std::thread([bridge, check = std::move(check)]() mutable {
            bool ok = false;
            try {
                ok = check();
            } catch (...) {
            }
            check = nullptr;  // what it owns is freed here, whether or not the loop still waits
            std::lock_guard lock(bridge->mu);
            if (!bridge->loop) return;  // a late verdict: dropped
            asio::post(*bridge->loop, [v = std::move(bridge->verdict), ok] {
                v->ok = ok;
                v->wake.notify();
            });
        }).detach();
    } catch (const std::system_error&) {
        ec = Error::tls;
        co_return false;
    }
    {
        auto guard = onStop(token, [&verdict]() noexcept { verdict->wake.notify(); });
        while (!verdict->ok && !token.stop_requested()) co_await verdict->wake.wait(token);
    }
    if (!verdict->ok) {
        ec = Error::cancelled;
        co_return false;
    }
    co_return *verdict->ok;
}

Stream::Stream(tcp::socket sock, CredHandle cred, CtxtHandle ctx, const SecPkgContext_StreamSizes& sizes,
               std::vector<char> pending, std::wstring target, const Sspi& sspi)
    : sock_(std::move(sock)),
      cred_(cred),
      ctx_(ctx),
      sizes_(sizes),
      target_(std::move(target)),
      sspi_(sspi) {
    in_->bytes = std::move(pending);
}

Stream::~Stream() {
    close();
    sspi_.deleteContext(&ctx_);
    sspi_.freeCredentials(&cred_);
}

namespace {

// The task that waits for slot's operation resumes later on the loop with
// Error::closed; the operation itself is left to the system.
void abandon(Stream::IoSlot& slot) {
    if (!slot.waiter) return;
    slot.abandoned = true;
    slot.ec = Error::closed;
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
}

asio::awaitable<void> Stream::receive(error_code& ec) {
    if (closed_) {
        ec = Error::closed;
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
        ec = Error::closed;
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
        ec = Error::tls;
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
        if (!postHandshakeAllowed(sspi_, ctx_)) {
            ec = Error::tls;
            return Step::progressed;
        }
        renegotiateConsumed_ = consumed;
        return Step::handshake;
    }
    if (!consumed && decrypted == 0) ec = Error::tls;  // SEC_E_OK that took nothing would come back forever
    return Step::progressed;
}

// SEC_I_RENEGOTIATE: a TLS 1.3 post-handshake message (a session ticket or a
// key update). The context goes back through InitializeSecurityContextW with
// what DecryptMessage left behind the message (possibly nothing) until it is
// complete again; what it leaves then is application records, for
// DecryptMessage. Its steps and their answers happen under the send lock,
// between the caller's writes.
asio::awaitable<void> Stream::handshakeAgain(error_code& ec) {
    bool haveContext = true;
    const bool progressed =
        co_await negotiate(sock_, sspi_, cred_, ctx_, haveContext, target_, in_->bytes, &sendLock_, ec);
    if (ec) co_return;
    if (!renegotiateConsumed_ && !progressed) {
        // Neither DecryptMessage nor the handshake took a byte: the same
        // bytes would come round again.
        ec = Error::tls;
        co_return;
    }
    SecPkgContext_StreamSizes sizes{};
    if (sspi_.query(&ctx_, SECPKG_ATTR_STREAM_SIZES, &sizes) == SEC_E_OK) sizes_ = sizes;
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
            co_await handshakeAgain(ec);
            if (ec) co_return 0;
        } else if (step == Step::needMore) {
            co_await receive(ec);
            if (ec) co_return 0;
        }
    }
}

asio::awaitable<void> Stream::writeAll(std::array<asio::const_buffer, 2> bufs, error_code& ec) {
    if (!co_await sendLock_.lock(std::stop_token{})) {
        ec = Error::closed;
        co_return;
    }
    AsyncLockGuard held(sendLock_);
    // Both buffers go into as few records as the record size allows.
    std::size_t which = 0, offset = 0;
    auto remaining = [&]() {
        std::size_t n = 0;
        for (std::size_t i = which; i < bufs.size(); ++i) n += bufs[i].size() - (i == which ? offset : 0);
        return n;
    };
    while (remaining() > 0) {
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
            ec = Error::tls;
            co_return;
        }
        const std::size_t total = buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer;
        co_await send(total, ec);
        if (ec) co_return;
    }
}

}  // namespace schannel

namespace {

std::wstring widen(std::string_view s) {
    if (s.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

// Owners of the few CryptoAPI and SSPI handles of one handshake.
struct Credentials {
    CredHandle handle{};
    bool valid = false;
    ~Credentials() {
        if (valid) FreeCredentialsHandle(&handle);
    }
};
struct Context {
    CtxtHandle handle{};
    bool valid = false;
    ~Context() {
        if (valid) DeleteSecurityContext(&handle);
    }
};
struct Store {
    HCERTSTORE store = nullptr;
    ~Store() {
        if (store != nullptr) CertCloseStore(store, 0);
    }
};
struct Engine {
    HCERTCHAINENGINE engine = nullptr;  // nullptr: the system's default engine and roots
    ~Engine() {
        if (engine != nullptr) CertFreeCertificateChainEngine(engine);
    }
};
struct Chain {
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    ~Chain() {
        if (chain != nullptr) CertFreeCertificateChain(chain);
    }
};
// The server's certificate; it keeps the store of the certificates the
// server sent along alive.
using ServerCertificate = std::shared_ptr<const CERT_CONTEXT>;

// TLS 1.2 and later, no client certificate, validation left to us.
bool acquireCredentials(Credentials& c) {
    TLS_PARAMETERS params{};
    params.grbitDisabledProtocols =
        SP_PROT_SSL2_CLIENT | SP_PROT_SSL3_CLIENT | SP_PROT_TLS1_0_CLIENT | SP_PROT_TLS1_1_CLIENT;
    SCH_CREDENTIALS cred{};
    cred.dwVersion = SCH_CREDENTIALS_VERSION;
    cred.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS | SCH_USE_STRONG_CRYPTO;
    cred.cTlsParameters = 1;
    cred.pTlsParameters = &params;
    TimeStamp expiry;
    SECURITY_STATUS status =
        AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND, nullptr, &cred,
                                  nullptr, nullptr, &c.handle, &expiry);
    if (status != SEC_E_OK) {
        // Systems older than Windows 10 1809 know only the older structure.
        SCHANNEL_CRED old{};
        old.dwVersion = SCHANNEL_CRED_VERSION;
        old.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT;
        old.dwFlags = cred.dwFlags;
        status = AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND,
                                           nullptr, &old, nullptr, nullptr, &c.handle, &expiry);
    }
    c.valid = status == SEC_E_OK;
    return c.valid;
}

std::optional<std::string> readWholeFile(const std::wstring& path) {
    HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    if (f == INVALID_HANDLE_VALUE) return std::nullopt;
    std::string data;
    char buf[8192];
    DWORD n = 0;
    bool ok = true;
    while ((ok = ReadFile(f, buf, sizeof buf, &n, nullptr) != 0) && n > 0) data.append(buf, n);
    CloseHandle(f);
    if (!ok) return std::nullopt;
    return data;
}

// The certificates of a PEM file in a memory store; false when the file
// cannot be read or holds none.
bool loadPemRoots(const std::wstring& path, Store& roots) {
    const auto text = readWholeFile(path);
    if (!text) return false;
    roots.store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
    if (roots.store == nullptr) return false;
    static constexpr std::string_view begin = "-----BEGIN CERTIFICATE-----";
    static constexpr std::string_view end = "-----END CERTIFICATE-----";
    bool any = false;
    for (std::size_t at = text->find(begin); at != std::string::npos; at = text->find(begin, at)) {
        const std::size_t stop = text->find(end, at);
        if (stop == std::string::npos) break;
        const std::size_t size = stop + end.size() - at;
        DWORD derSize = 0;
        if (CryptStringToBinaryA(text->data() + at, static_cast<DWORD>(size), CRYPT_STRING_BASE64HEADER, nullptr,
                                 &derSize, nullptr, nullptr)) {
            std::vector<BYTE> der(derSize);
            if (CryptStringToBinaryA(text->data() + at, static_cast<DWORD>(size), CRYPT_STRING_BASE64HEADER,
                                     der.data(), &derSize, nullptr, nullptr) &&
                CertAddEncodedCertificateToStore(roots.store, X509_ASN_ENCODING, der.data(), derSize,
                                                 CERT_STORE_ADD_ALWAYS, nullptr)) {
                any = true;
            }
        }
        at = stop + end.size();
    }
    return any;
}

std::optional<std::wstring> environmentW(const wchar_t* name) {
    const DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
    if (n == 0) return std::nullopt;
    std::wstring value(n, L'\0');
    value.resize(GetEnvironmentVariableW(name, value.data(), n));
    return value;
}

// The engine that decides trust: the system's, or one whose only roots are
// those of certFile (SSL_CERT_FILE).
bool trustEngine(const std::optional<std::wstring>& certFile, Engine& engine, Store& roots) {
    if (!certFile || certFile->empty()) return true;
    if (!loadPemRoots(*certFile, roots)) return false;
    CERT_CHAIN_ENGINE_CONFIG config{};
    // Up to hExclusiveTrustedPeople only: the full size is refused where
    // dwExclusiveFlags is unknown (Wine), and the fields before suffice.
    config.cbSize = offsetof(CERT_CHAIN_ENGINE_CONFIG, dwExclusiveFlags);
    config.hExclusiveRoot = roots.store;
    return CertCreateCertificateChainEngine(&config, &engine.engine) != FALSE;
}

// Whether the certificate's subject alternative names hold this IP address.
bool namesAddress(PCCERT_CONTEXT cert, const asio::ip::address& ip) {
    const PCERT_EXTENSION ext =
        CertFindExtension(szOID_SUBJECT_ALT_NAME2, cert->pCertInfo->cExtension, cert->pCertInfo->rgExtension);
    if (ext == nullptr) return false;
    CERT_ALT_NAME_INFO* info = nullptr;
    DWORD size = 0;
    if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, ext->Value.pbData, ext->Value.cbData,
                             CRYPT_DECODE_ALLOC_FLAG, nullptr, &info, &size)) {
        return false;
    }
    std::vector<unsigned char> want;
    if (ip.is_v4()) {
        const auto b = ip.to_v4().to_bytes();
        want.assign(b.begin(), b.end());
    } else {
        const auto b = ip.to_v6().to_bytes();
        want.assign(b.begin(), b.end());
    }
    bool found = false;
    for (DWORD i = 0; i < info->cAltEntry && !found; ++i) {
        const CERT_ALT_NAME_ENTRY& e = info->rgAltEntry[i];
        found = e.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS && e.IPAddress.cbData == want.size() &&
                std::memcmp(e.IPAddress.pbData, want.data(), want.size()) == 0;
    }
    LocalFree(info);
    return found;
}

// The chain must end in a trusted root with no error of any kind (a partial
// chain included), pass the SSL policy for a server, and name host. Runs on
// the check's own thread: it may wait on the network, and it uses nothing
// but its arguments.
bool verifyServer(const ServerCertificate& server, const std::string& host,
                  const std::optional<std::wstring>& certFile) {
    Store roots;
    Engine engine;
    if (!trustEngine(certFile, engine, roots)) return false;

    char serverAuth[] = szOID_PKIX_KP_SERVER_AUTH;
    LPSTR usages[] = {serverAuth};
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    para.RequestedUsage.Usage.cUsageIdentifier = 1;
    para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
    para.dwUrlRetrievalTimeout = urlRetrievalTimeoutMs;
    Chain chain;
    if (!CertGetCertificateChain(engine.engine, server.get(), nullptr, server->hCertStore, &para, 0, nullptr,
                                 &chain.chain)) {
        return false;
    }
    if (chain.chain->TrustStatus.dwErrorStatus != CERT_TRUST_NO_ERROR) return false;

    error_code notIp;
    const asio::ip::address ip = asio::ip::make_address(host, notIp);
    std::wstring name = notIp ? widen(host) : std::wstring();
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
    ssl.cbSize = sizeof ssl;
    ssl.dwAuthType = AUTHTYPE_SERVER;
    ssl.pwszServerName = notIp ? name.data() : nullptr;  // an address is compared below
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    policy.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof status;
    if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.chain, &policy, &status) ||
        status.dwError != 0) {
        return false;
    }
    return notIp ? true : namesAddress(server.get(), ip);
}

// The check that runs off the loop: everything it needs is copied into it.
std::function<bool()> serverCheck(ServerCertificate server, std::string host) {
    std::function<bool()> check = [server = std::move(server), host = std::move(host),
                                   certFile = environmentW(L"SSL_CERT_FILE")] {
        return verifyServer(server, host, certFile);
    };
#ifdef KESTRUNE_TEST_HOOKS
    // Test builds only: KESTRUNE_TEST_CHAIN_DELAY_MS makes the check take
    // that much longer first, as a fetch over a slow network does.
    if (const auto delay = environmentW(L"KESTRUNE_TEST_CHAIN_DELAY_MS")) {
        const DWORD ms = static_cast<DWORD>(std::wcstoul(delay->c_str(), nullptr, 10));
        check = [ms, real = std::move(check)] {
            Sleep(ms);
            return real();
        };
    }
#endif
    return check;
}

}  // namespace

asio::awaitable<std::unique_ptr<ByteStream>> startTls(tcp::socket sock, const std::string& host, std::stop_token token,
                                                      error_code& ec) {
    error_code notIp;
    (void)asio::ip::make_address(host, notIp);
    // SNI carries names only; an address is compared by hand after the handshake.
    const std::wstring target = notIp ? widen(host) : std::wstring();

    Credentials cred;
    if (!acquireCredentials(cred)) {
        ec = Error::tls;
        co_return nullptr;
    }
    Context ctx;
    std::vector<char> pending;
    auto guard = onStop(token, [&sock]() noexcept {
        error_code ignored;
        sock.cancel(ignored);  // see Stream::close()
        sock.close(ignored);
    });
    const schannel::Sspi sspi;
    co_await schannel::negotiate(sock, sspi, cred.handle, ctx.handle, ctx.valid, target, pending, nullptr, ec);
    if (token.stop_requested()) ec = Error::cancelled;
    if (ec) co_return nullptr;

    PCCERT_CONTEXT remote = nullptr;
    if (QueryContextAttributesW(&ctx.handle, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &remote) != SEC_E_OK ||
        remote == nullptr) {
        ec = Error::certificate;
        co_return nullptr;
    }
    ServerCertificate server(remote, &CertFreeCertificateContext);
    // A stop or the connect deadline ends the wait at once, as for a slow
    // lobby; the socket closes with this frame.
    const bool trusted = co_await schannel::checkOffLoop(serverCheck(std::move(server), host), token, ec);
    if (ec) co_return nullptr;
    if (!trusted) {
        ec = Error::certificate;
        co_return nullptr;
    }
    SecPkgContext_StreamSizes sizes{};
    if (QueryContextAttributesW(&ctx.handle, SECPKG_ATTR_STREAM_SIZES, &sizes) != SEC_E_OK) {
        ec = Error::tls;
        co_return nullptr;
    }
    auto stream = std::make_unique<schannel::Stream>(std::move(sock), cred.handle, ctx.handle, sizes,
                                                     std::move(pending), target, sspi);
    cred.valid = false;  // the stream owns them now
    ctx.valid = false;
    co_return stream;
}

}  // namespace kestrune::ws
