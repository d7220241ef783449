// The client handshake over the system's SChannel (SSPI): the credentials,
// the InitializeSecurityContextW steps (shared with the post-handshake
// exchanges of an established stream) and startTls, which ties the handshake,
// the certificate check and the stream together. The server is verified by
// hand after the handshake (tls_schannel_verify.cpp): the automatic
// validation is switched off because it does not check names or chains
// everywhere (Wine's passes a wrong name and an unknown CA).
//
// What Windows does and Wine does not, as Microsoft documents it and as the
// tests' stubbed SSPI models it:
//  - A server may ask for an optional client certificate
//    (SEC_I_INCOMPLETE_CREDENTIALS); the handshake goes on without one.
//  - A step may take part of its input, produce no token and leave the rest
//    in SECBUFFER_EXTRA (SEC_I_CONTINUE_NEEDED): the rest goes in again.
#include "tls/tls_schannel.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "async/cancel.hpp"
#include "async/error.hpp"
#include "async/off_loop.hpp"
#include "tls/tls.hpp"

namespace kestrune::tls {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// Handshake messages are small; a peer that sends more without completing one is broken.
constexpr std::size_t maxHandshakeInput = 256 * 1024;

// The cipher suite of a finished handshake, for the self-check.
void describeCipher(CtxtHandle& ctx, const SecPkgContext_ConnectionInfo& info, async::TlsFacts& facts) {
    SecPkgContext_CipherInfo cipher{};
    cipher.dwVersion = SECPKGCONTEXT_CIPHERINFO_V1;
    if (QueryContextAttributesW(&ctx, SECPKG_ATTR_CIPHER_INFO, &cipher) == SEC_E_OK && cipher.szCipherSuite[0] != 0) {
        for (const wchar_t* c = cipher.szCipherSuite; *c != 0; ++c) facts.cipher += static_cast<char>(*c < 0x80 ? *c : '?');
    } else if (info.aiCipher != 0) {
        facts.cipher = "alg-" + std::to_string(info.aiCipher) + "/" + std::to_string(info.dwCipherStrength);
    }
}

}  // namespace

namespace schannel {

const SecBuffer* findExtra(const SecBuffer* buffers, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        if (buffers[i].BufferType == SECBUFFER_EXTRA && buffers[i].cbBuffer > 0) return &buffers[i];
    }
    return nullptr;
}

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

namespace {

// One InitializeSecurityContextW call: the first of a handshake (no context,
// no input) or a later one with in as its SECBUFFER_TOKEN. Its output is a
// token, an alert and an empty buffer, as the documentation of
// InitializeSecurityContext (Schannel) asks with ISC_REQ_ALLOCATE_MEMORY;
// SSPI allocates the first two, and each is freed here. The token lands in
// token, the alert (a failure's TLS alert, for the peer) in alert. After
// SEC_E_OK and SEC_I_CONTINUE_NEEDED, in keeps only what was left
// unprocessed; after anything else it is untouched (more bytes join it, or
// the same input goes in again).
SECURITY_STATUS initializeStep(const Sspi& sspi, CredHandle& cred, CtxtHandle& ctx, bool first,
                               const std::wstring& target, ULONG flags, std::vector<char>& in, std::string& token,
                               std::string& alert, ULONG& attributes) {
    wchar_t* name = target.empty() ? nullptr : const_cast<wchar_t*>(target.c_str());
    SecBuffer input[2] = {{static_cast<ULONG>(in.size()), SECBUFFER_TOKEN, in.empty() ? nullptr : in.data()},
                          emptyBuffer()};
    SecBufferDesc inDesc{SECBUFFER_VERSION, 2, input};
    SecBuffer out[3] = {{0, SECBUFFER_TOKEN, nullptr}, {0, SECBUFFER_ALERT, nullptr}, emptyBuffer()};
    SecBufferDesc outDesc{SECBUFFER_VERSION, 3, out};
    attributes = 0;
    // phNewContext is always the context: on the first call it receives the
    // new handle, on later ones it is the same handle again.
    const SECURITY_STATUS status = sspi.initialize(&cred, first ? nullptr : &ctx, name, flags, 0, 0,
                                                   first ? nullptr : &inDesc, 0, &ctx, &outDesc, &attributes, nullptr);
    token.clear();
    alert.clear();
    for (SecBuffer& b : out) {
        if (b.pvBuffer == nullptr) continue;
        if (b.BufferType == SECBUFFER_TOKEN) token.assign(static_cast<const char*>(b.pvBuffer), b.cbBuffer);
        if (b.BufferType == SECBUFFER_ALERT) alert.assign(static_cast<const char*>(b.pvBuffer), b.cbBuffer);
        sspi.freeBuffer(b.pvBuffer);
    }
    if (!first && (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED)) keepExtra(in, findExtra(input, 2));
    return status;
}

}  // namespace

asio::awaitable<bool> negotiate(const Sspi& sspi, CredHandle& cred, CtxtHandle& ctx, bool& haveContext,
                                const std::wstring& target, std::vector<char>& in, StepIo& io, error_code& ec,
                                std::vector<long>* steps) {
    ULONG flags = contextFlags;
    bool progressed = false;
    const bool clientHandshake = !haveContext;
    std::string token, alert;
    ULONG attributes = 0;
    for (;;) {
        const bool first = !haveContext;
        const std::size_t before = in.size();
        const SECURITY_STATUS status =
            initializeStep(sspi, cred, ctx, first, target, flags, in, token, alert, attributes);
        if (steps != nullptr) steps->push_back(status);
        if (first && !FAILED(status)) haveContext = true;
        const bool consumed = !first && in.size() < before;
        progressed = progressed || consumed;
        // The answer to SEC_I_INCOMPLETE_CREDENTIALS is the same call again,
        // so what it produced stays here; everything else goes out, and with
        // a failure its alert too, for the peer to see why.
        if (FAILED(status) && status != SEC_E_INCOMPLETE_MESSAGE) {
            error_code ignored;
            if (!token.empty()) co_await io.sendToken(std::move(token), ignored);
            if (!alert.empty() && !ignored) co_await io.sendToken(std::move(alert), ignored);
            ec = async::Error::tls;
            co_return progressed;
        }
        // Checked before the last token tells the server that all is well.
        if (status == SEC_E_OK && clientHandshake && (attributes & requiredAttributes) != requiredAttributes) {
            ec = async::Error::tls;
            co_return progressed;
        }
        const bool said = !token.empty() && status != SEC_I_INCOMPLETE_CREDENTIALS;
        if (said) {
            progressed = true;
            co_await io.sendToken(std::move(token), ec);
            if (ec) co_return progressed;
        }
        if (status == SEC_E_OK) co_return progressed;
        if (status == SEC_I_INCOMPLETE_CREDENTIALS) {
            // The server asks for an optional client certificate: go on without
            // one, once. Asked again, the step would only repeat itself.
            if ((flags & ISC_REQ_USE_SUPPLIED_CREDS) != 0) {
                ec = async::Error::tls;
                co_return progressed;
            }
            flags |= ISC_REQ_USE_SUPPLIED_CREDS;
            continue;
        }
        if (status == SEC_I_CONTINUE_NEEDED) {
            // A step that took nothing of its input and said nothing would be
            // taken again and again: that is a broken exchange, not progress.
            if (!first && !consumed && !said && !in.empty()) {
                ec = async::Error::tls;
                co_return progressed;
            }
            if (!in.empty()) continue;
        } else if (status != SEC_E_INCOMPLETE_MESSAGE) {
            ec = async::Error::tls;
            co_return progressed;
        }
        // SSPI waits for more of the peer's handshake.
        if (in.size() > maxHandshakeInput) {
            ec = async::Error::tls;
            co_return progressed;
        }
        co_await io.receiveMore(ec);
        if (ec) co_return progressed;
    }
}

asio::awaitable<void> SocketStepIo::sendToken(std::string token, error_code& ec) {
    co_await asio::async_write(sock_, asio::buffer(token), asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> SocketStepIo::receiveMore(error_code& ec) {
    const std::size_t old = in_.size();
    in_.resize(old + receiveChunk);
    const std::size_t got = co_await sock_.async_read_some(asio::buffer(in_.data() + old, receiveChunk),
                                                           asio::redirect_error(asio::use_awaitable, ec));
    in_.resize(old + (ec ? 0 : got));
}

NegotiatedProtocol negotiatedProtocol(DWORD protocol) {
    // Every value that Microsoft documents for dwProtocol.
    struct Known {
        DWORD client, server;
        const char* name;
        bool allowed;
    };
    static constexpr Known known[] = {
        {SP_PROT_SSL2_CLIENT, SP_PROT_SSL2_SERVER, "SSL2", false},
        {SP_PROT_SSL3_CLIENT, SP_PROT_SSL3_SERVER, "SSL3", false},
        {SP_PROT_TLS1_0_CLIENT, SP_PROT_TLS1_0_SERVER, "TLS1.0", false},
        {SP_PROT_TLS1_1_CLIENT, SP_PROT_TLS1_1_SERVER, "TLS1.1", false},
        {SP_PROT_TLS1_2_CLIENT, SP_PROT_TLS1_2_SERVER, "TLS1.2", true},
        {SP_PROT_TLS1_3_CLIENT, SP_PROT_TLS1_3_SERVER, "TLS1.3", true},
        // Datagram TLS: no protocol for a stream over TCP.
        {SP_PROT_DTLS1_0_CLIENT, SP_PROT_DTLS1_0_SERVER, "DTLS1.0", false},
        {SP_PROT_DTLS1_2_CLIENT, SP_PROT_DTLS1_2_SERVER, "DTLS1.2", false},
    };
    for (const Known& k : known) {
        if (protocol == k.client) return {k.name, k.allowed};
        // Our context is a client's: a server side is nothing we asked for.
        if (protocol == k.server) return {std::string(k.name) + "-server", false};
    }
    return {"protocol-" + std::to_string(protocol), false};
}

SecPkgContext_ConnectionInfo connectionInfo(const Sspi& sspi, CtxtHandle& ctx) {
    SecPkgContext_ConnectionInfo info{};
    if (sspi.query(&ctx, SECPKG_ATTR_CONNECTION_INFO, &info) != SEC_E_OK) info = SecPkgContext_ConnectionInfo{};
    return info;
}

CredentialChoice credentialChoice(unsigned long build) {
    return {build >= 17763, build >= 20348};
}

bool acquireCredentials(const Sspi& sspi, CredentialChoice choice, CredHandle& cred) {
    const DWORD flags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS | SCH_USE_STRONG_CRYPTO;
    TimeStamp expiry;
    if (choice.schCredentials) {
        TLS_PARAMETERS params{};
        params.grbitDisabledProtocols =
            SP_PROT_SSL2_CLIENT | SP_PROT_SSL3_CLIENT | SP_PROT_TLS1_0_CLIENT | SP_PROT_TLS1_1_CLIENT;
        if (!choice.tls13) params.grbitDisabledProtocols |= SP_PROT_TLS1_3_CLIENT;
        SCH_CREDENTIALS current{};
        current.dwVersion = SCH_CREDENTIALS_VERSION;
        current.dwFlags = flags;
        current.cTlsParameters = 1;
        current.pTlsParameters = &params;
        if (sspi.acquire(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND, nullptr, &current, nullptr,
                         nullptr, &cred, &expiry) == SEC_E_OK) {
            return true;
        }
    }
    SCHANNEL_CRED old{};
    old.dwVersion = SCHANNEL_CRED_VERSION;
    old.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
    old.dwFlags = flags;
    return sspi.acquire(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND, nullptr, &old, nullptr,
                        nullptr, &cred, &expiry) == SEC_E_OK;
}

std::wstring widen(std::string_view s) {
    if (s.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

}  // namespace schannel

namespace {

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

// The build number of the running Windows. RtlGetVersion reports it
// whatever the program's manifest says; 0 when ntdll does not have it.
unsigned long windowsBuild() {
    using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    if (ntdll == nullptr) return 0;
    const auto rtlGetVersion =
        reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
    OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof info;
    if (rtlGetVersion == nullptr || rtlGetVersion(&info) != 0) return 0;
    return info.dwBuildNumber;
}

}  // namespace

asio::awaitable<std::unique_ptr<async::ByteStream>> startTls(tcp::socket sock, const std::string& host, std::stop_token token,
                                                      error_code& ec, std::shared_ptr<async::TlsFacts> facts) {
    if (facts) facts->backend = "schannel";
    error_code notIp;
    (void)asio::ip::make_address(host, notIp);
    // SNI carries names only; an address is compared by hand after the handshake.
    const std::wstring target = notIp ? schannel::widen(host) : std::wstring();

    const schannel::Sspi sspi;
    Credentials cred;
    cred.valid = schannel::acquireCredentials(sspi, schannel::credentialChoice(windowsBuild()), cred.handle);
    if (!cred.valid) {
        ec = async::Error::tls;
        co_return nullptr;
    }
    Context ctx;
    std::vector<char> pending;
    auto guard = async::onStop(token, [&sock]() noexcept {
        error_code ignored;
        sock.cancel(ignored);  // see Stream::close()
        sock.close(ignored);
    });
    schannel::SocketStepIo io(sock, pending);
    co_await schannel::negotiate(sspi, cred.handle, ctx.handle, ctx.valid, target, pending, io, ec);
    if (token.stop_requested()) ec = async::Error::cancelled;
    if (ec) co_return nullptr;

    // The protocol is asked once, here, and kept: the floor is checked
    // before anything else, and the stream needs it for every
    // post-handshake message, where a failed query would end a healthy
    // connection. A protocol that cannot be read cannot pass the floor.
    const SecPkgContext_ConnectionInfo info = schannel::connectionInfo(sspi, ctx.handle);
    const schannel::NegotiatedProtocol negotiated = schannel::negotiatedProtocol(info.dwProtocol);
    if (facts) {
        facts->protocol = negotiated.name;
        describeCipher(ctx.handle, info, *facts);
    }
    if (!negotiated.allowed) {
        ec = async::Error::tls;
        co_return nullptr;
    }

    PCCERT_CONTEXT remote = nullptr;
    if (QueryContextAttributesW(&ctx.handle, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &remote) != SEC_E_OK ||
        remote == nullptr) {
        ec = async::Error::certificate;
        co_return nullptr;
    }
    schannel::ServerCertificate server(remote, &CertFreeCertificateContext);
    auto check = schannel::serverCheck(server, host);
    auto chainFacts = facts ? std::make_shared<async::TlsFacts>() : nullptr;
    if (facts) check = schannel::describedCheck(std::move(check), server, chainFacts);
    // On a thread of its own: CertGetCertificateChain may fetch an
    // intermediate or a root over the network, synchronously, for many
    // seconds. A stop or the connect deadline ends the wait at once, as for a
    // slow lobby; the socket closes with this frame.
    const auto checkStart = std::chrono::steady_clock::now();
    const bool trusted = co_await async::checkOffLoop(std::move(check), token, ec);
    if (ec && ec != async::Error::cancelled) ec = async::Error::tls;  // no thread for the check
    if (ec) co_return nullptr;
    if (facts) {
        facts->verifyTime = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                                  checkStart);
        facts->verified = trusted;
        facts->chain = std::move(chainFacts->chain);
        facts->certificatesSent = chainFacts->certificatesSent;
        facts->fetched = chainFacts->fetched;
    }
    if (!trusted) {
        ec = async::Error::certificate;
        co_return nullptr;
    }
    SecPkgContext_StreamSizes sizes{};
    if (QueryContextAttributesW(&ctx.handle, SECPKG_ATTR_STREAM_SIZES, &sizes) != SEC_E_OK) {
        ec = async::Error::tls;
        co_return nullptr;
    }
    auto stream = std::make_unique<schannel::Stream>(std::move(sock), cred.handle, ctx.handle, sizes, info.dwProtocol,
                                                     std::move(pending), target, sspi);
    cred.valid = false;  // the stream owns them now
    ctx.valid = false;
    if (facts) stream->recordInto(std::move(facts));
    co_return stream;
}

}  // namespace kestrune::tls
