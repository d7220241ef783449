#pragma once
// The SChannel side of the TLS seam, in three parts: the handshake step and
// startTls (tls_schannel_handshake.cpp), the stream that carries records once
// the handshake is done (tls_schannel_stream.cpp), and the certificate check
// that runs off the loop (tls_schannel_verify.cpp). Their SSPI calls go
// through a table so that tests can drive the record handling (split records,
// several records in one read, TLS 1.3 post-handshake messages, the peer's
// close) and the handshake without a TLS peer.
#define SCHANNEL_USE_BLACKLISTS
#define SECURITY_WIN32
#include <winsock2.h>
#include <windows.h>
#include <security.h>
#include <subauth.h>
#include <schannel.h>
#include <wincrypt.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "async/async_mutex.hpp"
#include "async/cancel.hpp"
#include "async/stream.hpp"

namespace kestrune::tls::schannel {

struct Sspi {
    decltype(&::AcquireCredentialsHandleW) acquire = &::AcquireCredentialsHandleW;
    decltype(&::DecryptMessage) decrypt = &::DecryptMessage;
    decltype(&::EncryptMessage) encrypt = &::EncryptMessage;
    decltype(&::InitializeSecurityContextW) initialize = &::InitializeSecurityContextW;
    decltype(&::QueryContextAttributesW) query = &::QueryContextAttributesW;
    decltype(&::FreeContextBuffer) freeBuffer = &::FreeContextBuffer;
    decltype(&::DeleteSecurityContext) deleteContext = &::DeleteSecurityContext;
    decltype(&::FreeCredentialsHandle) freeCredentials = &::FreeCredentialsHandle;
};

// The request flags of every InitializeSecurityContextW call of the client
// (a server that asks for an optional client certificate adds
// ISC_REQ_USE_SUPPLIED_CREDS for the rest of that handshake).
inline constexpr ULONG contextFlags = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                                      ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM | ISC_REQ_EXTENDED_ERROR |
                                      ISC_REQ_MANUAL_CRED_VALIDATION;

// What a finished client handshake's context must give, whatever was asked:
// records encrypted, checked for order and replay, and a stream of them. A
// context without one of these is no TLS connection that we speak over.
inline constexpr ULONG requiredAttributes =
    ISC_RET_CONFIDENTIALITY | ISC_RET_STREAM | ISC_RET_SEQUENCE_DETECT | ISC_RET_REPLAY_DETECT;

inline constexpr std::size_t receiveChunk = 16 * 1024 + 512;  // one TLS record and its overhead

inline SecBuffer emptyBuffer() { return SecBuffer{0, SECBUFFER_EMPTY, nullptr}; }

// The SECBUFFER_EXTRA among buffers, if any.
const SecBuffer* findExtra(const SecBuffer* buffers, std::size_t count);

// The bytes that SSPI left unprocessed move to the front of in and are all
// that stays. They are the last cbBuffer bytes of the input, as Microsoft
// documents them; when pvBuffer points inside the input (DecryptMessage sets
// it so), they are taken from there.
void keepExtra(std::vector<char>& in, const SecBuffer* extra);

// UTF-8 to UTF-16.
std::wstring widen(std::string_view s);

// Where the steps of a handshake send their tokens and get more input.
class StepIo {
public:
    virtual ~StepIo() = default;
    // Sends a step's token, or the alert that comes with a failure, to the
    // peer; sets ec when it cannot go.
    virtual boost::asio::awaitable<void> sendToken(std::string token, boost::system::error_code& ec) = 0;
    // Appends what one read of the socket gives to the step's input.
    virtual boost::asio::awaitable<void> receiveMore(boost::system::error_code& ec) = 0;
};

// The client handshake's steps talk straight to the socket, reading into in.
class SocketStepIo final : public StepIo {
public:
    SocketStepIo(boost::asio::ip::tcp::socket& sock, std::vector<char>& in) : sock_(sock), in_(in) {}
    boost::asio::awaitable<void> sendToken(std::string token, boost::system::error_code& ec) override;
    boost::asio::awaitable<void> receiveMore(boost::system::error_code& ec) override;

private:
    boost::asio::ip::tcp::socket& sock_;
    std::vector<char>& in_;
};

// Drives InitializeSecurityContextW until the context is complete (SEC_E_OK):
// the client handshake when haveContext is false (it is set once the first
// call made a context, which the caller must then delete), or a post-handshake
// exchange of an established context, whose first step runs at once with
// exactly what in holds (possibly nothing) and which reads the socket only
// when SSPI asks for more. Each step's token goes to io before the next step.
// On return in holds what SSPI left unprocessed behind the handshake
// (application records, for DecryptMessage). True when a step consumed input
// or produced a token. On failure ec is set; a client handshake whose
// finished context lacks requiredAttributes fails too, before its last token
// goes out. steps, when given, gets the status of every step.
boost::asio::awaitable<bool> negotiate(const Sspi& sspi, CredHandle& cred, CtxtHandle& ctx, bool& haveContext,
                                       const std::wstring& target, std::vector<char>& in, StepIo& io,
                                       boost::system::error_code& ec, std::vector<long>* steps = nullptr);

// Which credentials SChannel gets on a Windows build (RtlGetVersion's
// dwBuildNumber): SCH_CREDENTIALS from Windows 10 1809 (17763) on, the older
// SCHANNEL_CRED (TLS 1.2 only) before it; TLS 1.3 only from build 20348
// (Windows Server 2022, Windows 11), below which it is an experiment that a
// registry switch turns on.
struct CredentialChoice {
    bool schCredentials;
    bool tls13;
};
CredentialChoice credentialChoice(unsigned long build);

// Acquires the client's credentials in the structure that choice names
// (TLS 1.2 and later, 1.3 only where choice allows it, no client
// certificate, validation left to us). When SCH_CREDENTIALS is refused (a
// system that does not know it, or does not take its TLS parameters), tries
// once more with SCHANNEL_CRED and TLS 1.2 before failing. False when neither
// was taken; cred is then not to be freed.
bool acquireCredentials(const Sspi& sspi, CredentialChoice choice, CredHandle& cred);

// The protocol of a finished client handshake, from the dwProtocol of
// SECPKG_ATTR_CONNECTION_INFO: its name for the self-check ("TLS1.2"; a
// server side's with "-server", an undocumented value as "protocol-N"), and
// whether we speak over it. Only the client side of TLS 1.2 and 1.3 passes.
// The credentials ask for no less, but a system may ignore what they ask
// (Wine 10 does), so the floor does not rest on them.
struct NegotiatedProtocol {
    std::string name;
    bool allowed;
};
NegotiatedProtocol negotiatedProtocol(DWORD protocol);

// SECPKG_ATTR_CONNECTION_INFO of a finished handshake; all zero (protocol 0,
// which negotiatedProtocol refuses) when the query fails: a protocol that
// cannot be read cannot pass the floor.
SecPkgContext_ConnectionInfo connectionInfo(const Sspi& sspi, CtxtHandle& ctx);

// The server's certificate; it keeps the store of the certificates the
// server sent along alive.
using ServerCertificate = std::shared_ptr<const CERT_CONTEXT>;

// The check of the server's certificate for host, to run with async::checkOffLoop:
// everything it needs is copied into it.
std::function<bool()> serverCheck(ServerCertificate server, std::string host);

// check, made to also describe the server's chain into out (for the
// self-check): the chain as the system's stores and URL cache complete it,
// the number of certificates the server sent, and whether the check fetched
// what those could not complete before it ran. out belongs to the check's
// thread until its verdict has come back.
std::function<bool()> describedCheck(std::function<bool()> check, ServerCertificate server,
                                     std::shared_ptr<async::TlsFacts> out);

class Stream : public async::ByteStream {
public:
    // Takes over a socket whose handshake under cred and ctx is complete (the
    // stream frees both); pending is ciphertext that came behind the
    // handshake, target the name the handshake was made for (empty for none),
    // protocol the SP_PROT_* bits that the handshake negotiated.
    Stream(boost::asio::ip::tcp::socket sock, CredHandle cred, CtxtHandle ctx, const SecPkgContext_StreamSizes& sizes,
           DWORD protocol, std::vector<char> pending, std::wstring target, const Sspi& sspi);
    ~Stream() override;
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    boost::asio::awaitable<std::size_t> readSome(boost::asio::mutable_buffer into,
                                                 boost::system::error_code& ec) override;
    boost::asio::awaitable<void> writeAll(std::array<boost::asio::const_buffer, 2> bufs,
                                          boost::system::error_code& ec) override;
    void close() noexcept override;

    // From now on the post-handshake messages are counted in facts.
    void recordInto(std::shared_ptr<async::TlsFacts> facts) { facts_ = std::move(facts); }

    // The bytes of one direction's socket operation and the task that waits
    // for it. The system's completion handler shares it, so that close() can
    // resume the task at once while the operation, completed late or never
    // (Wine does not complete a send that waits for room when its socket is
    // closed), touches only this.
    struct IoSlot {
        using Waiter = boost::asio::async_result<boost::asio::use_awaitable_t<>, void()>::handler_type;
        std::vector<char> bytes;
        std::optional<Waiter> waiter;  // set while a task waits for the operation
        bool abandoned = false;        // by close(): the operation may still be pending
        boost::system::error_code ec;
        std::size_t transferred = 0;
    };

private:
    class ExchangeIo;
    enum class Step { progressed, needMore, handshake };
    Step decryptOne(boost::system::error_code& ec);
    // Completes the post-handshake message that DecryptMessage just answered
    // with SEC_I_RENEGOTIATE.
    boost::asio::awaitable<void> exchange(boost::system::error_code& ec);
    // Appends what one read of the socket gives to the ciphertext.
    boost::asio::awaitable<void> receive(boost::system::error_code& ec);
    // Sends the first size bytes of the send slot.
    boost::asio::awaitable<void> send(std::size_t size, boost::system::error_code& ec);
    // With the send lock held: sends the exchange's tokens that wait, and
    // returns once no exchange is pending (a record may then be encrypted).
    boost::asio::awaitable<void> clearForRecord(boost::system::error_code& ec);
    // Sends the exchange's tokens that wait; the send lock must be held.
    boost::asio::awaitable<void> sendTokens(boost::system::error_code& ec);

    boost::asio::ip::tcp::socket sock_;
    bool closed_ = false;
    CredHandle cred_;
    CtxtHandle ctx_;
    SecPkgContext_StreamSizes sizes_;
    DWORD protocol_;
    std::shared_ptr<IoSlot> in_ = std::make_shared<IoSlot>();   // bytes: received, not yet decrypted
    std::shared_ptr<IoSlot> out_ = std::make_shared<IoSlot>();  // bytes: the record going out
    std::string plain_;  // decrypted, not yet handed out
    std::size_t plainPos_ = 0;
    std::wstring target_;
    Sspi sspi_;
    bool peerClosed_ = false;
    bool renegotiateConsumed_ = false;  // the last SEC_I_RENEGOTIATE's DecryptMessage took a record
    // From SEC_I_RENEGOTIATE until InitializeSecurityContextW completes the
    // message, SChannel encrypts and decrypts nothing: writers wait.
    bool exchangePending_ = false;
    bool broken_ = false;  // a post-handshake message was refused or failed: writers fail
    // The exchange's tokens, which go out before any record encrypted after them.
    std::string tokensOut_;
    // Wakes the writer that waits for the exchange (a token to send, the
    // exchange over, the stream closed).
    async::Wakeup exchangeWake_;
    // The caller's writes and the exchange's tokens share the socket.
    async::AsyncMutex sendLock_;
    std::shared_ptr<async::TlsFacts> facts_;
};

}  // namespace kestrune::tls::schannel
