// The TLS seam over the system's SChannel (SSPI). The server is verified by
// hand after the handshake: the automatic validation is switched off because
// it does not check names or chains everywhere (Wine's passes a wrong name
// and an unknown CA), and because SSL_CERT_FILE must be able to replace the
// system's roots.
#include "ws/tls_schannel.hpp"

#include <wincrypt.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <optional>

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

// The bytes that SSPI left unprocessed are the tail of in; they move to its
// front and are all that stays.
void keepExtra(std::vector<char>& in, const SecBuffer* extra) {
    if (extra == nullptr || extra->BufferType != SECBUFFER_EXTRA || extra->cbBuffer == 0) {
        in.clear();
        return;
    }
    const std::size_t n = std::min<std::size_t>(extra->cbBuffer, in.size());
    std::memmove(in.data(), in.data() + in.size() - n, n);
    in.resize(n);
}

}  // namespace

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
    const SecBuffer* extra = nullptr;
    for (const SecBuffer& b : buffers) {
        if (b.BufferType == SECBUFFER_DATA && b.cbBuffer > 0) {
            if (plainPos_ == plain_.size()) {
                plain_.clear();
                plainPos_ = 0;
            }
            plain_.append(static_cast<const char*>(b.pvBuffer), b.cbBuffer);
        } else if (b.BufferType == SECBUFFER_EXTRA) {
            extra = &b;
        }
    }
    keepExtra(in_->bytes, extra);
    if (status == SEC_I_CONTEXT_EXPIRED) peerClosed_ = true;  // the peer's close_notify
    return status == SEC_I_RENEGOTIATE ? Step::handshake : Step::progressed;
}

asio::awaitable<void> Stream::sendRaw(const char* data, std::size_t size, error_code& ec) {
    if (!co_await sendLock_.lock(std::stop_token{})) {
        ec = Error::closed;
        co_return;
    }
    AsyncLockGuard held(sendLock_);
    out_->bytes.assign(data, data + size);
    co_await send(size, ec);
}

// SEC_I_RENEGOTIATE: the peer sent a handshake message after the handshake
// (a TLS 1.3 session ticket or key update, or a TLS 1.2 renegotiation). As
// SSPI documents it, the context goes back through
// InitializeSecurityContextW with the bytes that followed, until it is
// complete again; its answers go to the peer between the caller's records.
asio::awaitable<void> Stream::handshakeAgain(error_code& ec) {
    for (;;) {
        SecBuffer in[2] = {{static_cast<ULONG>(in_->bytes.size()), SECBUFFER_TOKEN, in_->bytes.data()}, emptyBuffer()};
        SecBufferDesc inDesc{SECBUFFER_VERSION, 2, in};
        SecBuffer out[1] = {{0, SECBUFFER_TOKEN, nullptr}};
        SecBufferDesc outDesc{SECBUFFER_VERSION, 1, out};
        ULONG attributes = 0;
        const SECURITY_STATUS status =
            sspi_.initialize(&cred_, &ctx_, target_.empty() ? nullptr : target_.data(), contextFlags, 0, 0, &inDesc, 0,
                             nullptr, &outDesc, &attributes, nullptr);
        if (out[0].pvBuffer != nullptr) {
            const std::string token(static_cast<const char*>(out[0].pvBuffer), out[0].cbBuffer);
            sspi_.freeBuffer(out[0].pvBuffer);
            if (!token.empty()) {
                co_await sendRaw(token.data(), token.size(), ec);
                if (ec) co_return;
            }
        }
        if (status == SEC_E_INCOMPLETE_MESSAGE) {
            if (in_->bytes.size() > maxHandshakeInput) {
                ec = Error::tls;
                co_return;
            }
            co_await receive(ec);
            if (ec) co_return;
            continue;
        }
        if (status != SEC_E_OK && status != SEC_I_CONTINUE_NEEDED) {
            ec = Error::tls;
            co_return;
        }
        keepExtra(in_->bytes, &in[1]);
        if (status == SEC_E_OK) {
            SecPkgContext_StreamSizes sizes{};
            if (sspi_.query(&ctx_, SECPKG_ATTR_STREAM_SIZES, &sizes) == SEC_E_OK) sizes_ = sizes;
            co_return;
        }
        if (in_->bytes.empty()) {
            co_await receive(ec);
            if (ec) co_return;
        }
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
struct CertContext {
    PCCERT_CONTEXT cert = nullptr;
    ~CertContext() {
        if (cert != nullptr) CertFreeCertificateContext(cert);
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
// those of SSL_CERT_FILE.
bool trustEngine(Engine& engine, Store& roots) {
    const auto file = environmentW(L"SSL_CERT_FILE");
    if (!file || file->empty()) return true;
    if (!loadPemRoots(*file, roots)) return false;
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
// chain included), pass the SSL policy for a server, and name host.
bool verifyServer(CtxtHandle& ctx, const std::string& host) {
    CertContext server;
    if (QueryContextAttributesW(&ctx, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &server.cert) != SEC_E_OK ||
        server.cert == nullptr) {
        return false;
    }
    Store roots;
    Engine engine;
    if (!trustEngine(engine, roots)) return false;

    char serverAuth[] = szOID_PKIX_KP_SERVER_AUTH;
    LPSTR usages[] = {serverAuth};
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    para.RequestedUsage.Usage.cUsageIdentifier = 1;
    para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
    Chain chain;
    if (!CertGetCertificateChain(engine.engine, server.cert, nullptr, server.cert->hCertStore, &para, 0, nullptr,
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
    return notIp ? true : namesAddress(server.cert, ip);
}

asio::awaitable<void> sendToken(tcp::socket& sock, SecBuffer& token, error_code& ec) {
    if (token.pvBuffer == nullptr) co_return;
    std::string bytes(static_cast<const char*>(token.pvBuffer), token.cbBuffer);
    FreeContextBuffer(token.pvBuffer);
    token.pvBuffer = nullptr;
    token.cbBuffer = 0;
    if (!bytes.empty()) {
        co_await asio::async_write(sock, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
    }
}

// The client handshake; in holds what the server sent behind it.
asio::awaitable<void> handshake(tcp::socket& sock, Credentials& cred, Context& ctx, const std::wstring& target,
                                std::vector<char>& in, error_code& ec) {
    wchar_t* name = target.empty() ? nullptr : const_cast<wchar_t*>(target.c_str());
    SecBuffer out[1] = {{0, SECBUFFER_TOKEN, nullptr}};
    SecBufferDesc outDesc{SECBUFFER_VERSION, 1, out};
    ULONG attributes = 0;
    SECURITY_STATUS status = InitializeSecurityContextW(&cred.handle, nullptr, name, schannel::contextFlags, 0, 0,
                                                        nullptr, 0, &ctx.handle, &outDesc, &attributes, nullptr);
    ctx.valid = status == SEC_I_CONTINUE_NEEDED || status == SEC_E_OK;
    for (;;) {
        co_await sendToken(sock, out[0], ec);
        if (ec) co_return;
        if (status == SEC_E_OK) co_return;
        if (status != SEC_I_CONTINUE_NEEDED && status != SEC_E_INCOMPLETE_MESSAGE) {
            ec = Error::tls;
            co_return;
        }
        if (status == SEC_E_INCOMPLETE_MESSAGE || in.empty()) {
            if (in.size() > maxHandshakeInput) {
                ec = Error::tls;
                co_return;
            }
            co_await schannel::receiveInto(sock, in, ec);
            if (ec) co_return;
        }
        SecBuffer input[2] = {{static_cast<ULONG>(in.size()), SECBUFFER_TOKEN, in.data()},
                              {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc inDesc{SECBUFFER_VERSION, 2, input};
        out[0] = {0, SECBUFFER_TOKEN, nullptr};
        status = InitializeSecurityContextW(&cred.handle, &ctx.handle, name, schannel::contextFlags, 0, 0, &inDesc, 0,
                                            nullptr, &outDesc, &attributes, nullptr);
        if (status == SEC_E_INCOMPLETE_MESSAGE) continue;
        schannel::keepExtra(in, &input[1]);
    }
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
    {
        auto guard = onStop(token, [&sock]() noexcept {
            error_code ignored;
            sock.cancel(ignored);  // see Stream::close()
            sock.close(ignored);
        });
        co_await handshake(sock, cred, ctx, target, pending, ec);
    }
    if (token.stop_requested()) ec = Error::cancelled;
    if (ec) co_return nullptr;
    if (!verifyServer(ctx.handle, host)) {
        ec = Error::certificate;
        co_return nullptr;
    }
    SecPkgContext_StreamSizes sizes{};
    if (QueryContextAttributesW(&ctx.handle, SECPKG_ATTR_STREAM_SIZES, &sizes) != SEC_E_OK) {
        ec = Error::tls;
        co_return nullptr;
    }
    auto stream = std::make_unique<schannel::Stream>(std::move(sock), cred.handle, ctx.handle, sizes,
                                                     std::move(pending), target, schannel::Sspi{});
    cred.valid = false;  // the stream owns them now
    ctx.valid = false;
    co_return stream;
}

}  // namespace kestrune::ws
