#pragma once
// SSPI replaced by a stub whose "records" are easy to write by hand: a type byte, a two-byte
// length, the payload XORed with a key, and a two-byte trailer.
//
// Wine 8 negotiates only TLS 1.2 and handles post-handshake messages inside
// its own SChannel, so the paths that Windows 10 and 11 take are reached here
// only through this stub. It models one client context as Microsoft
// documents SChannel and as other TLS clients' issue threads report Windows 11
// doing it:
//  - DecryptMessage decrypts in place, answers SEC_E_INCOMPLETE_MESSAGE for a
//    partial record and SECBUFFER_EXTRA (pointing into the input) for bytes
//    behind a record, SEC_I_CONTEXT_EXPIRED for the peer's close_notify, and
//    SEC_I_RENEGOTIATE for a TLS 1.3 post-handshake message: 'T' a
//    NewSessionTicket, 'K' a KeyUpdate that asks for ours, 'F' the first
//    record of a message whose rest comes in an 'H' record, 'X' a ticket
//    that InitializeSecurityContextW then refuses with an alert ('a').
//  - InitializeSecurityContextW then completes the message: with SEC_E_OK,
//    handing back all of its input that is not the message as
//    SECBUFFER_EXTRA (cbBuffer only: its pvBuffer holds no copy); a KeyUpdate
//    produces our KeyUpdate ('U') as its token and switches our write key; an
//    'F' waits for its 'H' (SEC_E_INCOMPLETE_MESSAGE until it is whole). Called
//    with nothing pending, it fails with SEC_E_CONTEXT_EXPIRED, as Windows 11
//    does for a client that feeds application records back to it. A call
//    without phNewContext fails.
//  - InitializeSecurityContextW takes the three output buffers that the
//    documentation asks for with ISC_REQ_ALLOCATE_MEMORY (SECBUFFER_TOKEN,
//    SECBUFFER_ALERT, SECBUFFER_EMPTY) and fails without them.
//  - During the client handshake: 'S' is the server's last flight; 'Q' asks
//    for an optional client certificate (SEC_I_INCOMPLETE_CREDENTIALS, input
//    untouched, until the call is repeated with ISC_REQ_USE_SUPPLIED_CREDS);
//    'R' asks for one again and again; 'Z' makes a step that takes nothing and
//    says nothing; 'E' is taken alone (SEC_I_CONTINUE_NEEDED, no token, the
//    rest as SECBUFFER_EXTRA); 'A' is refused with an alert ('a') in
//    SECBUFFER_ALERT; 'W' is a last flight after which the context lacks
//    ISC_RET_CONFIDENTIALITY (a null cipher). The last step reports the
//    context's attributes, as InitializeSecurityContextW does.
//  - AcquireCredentialsHandleW notes the structure it was given (its
//    dwVersion) and refuses SCH_CREDENTIALS, or everything, when told to.
//  - From SEC_I_RENEGOTIATE until InitializeSecurityContextW completes the
//    message, DecryptMessage and EncryptMessage fail with
//    SEC_E_CONTEXT_EXPIRED, as reports of Windows 11 show.
//  - SECPKG_ATTR_CONNECTION_INFO reports the negotiated protocol, and fails
//    too while a post-handshake message is pending.
#include "tls/tls_schannel.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace sspi_stub {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

constexpr unsigned char serverKey = 0x5A;
constexpr ULONG headerSize = 3, trailerSize = 2, maxMessage = 16;
constexpr ULONG_PTR contextMagic = 0x4b53;

// The client's write key after `epoch` key updates.
inline unsigned char clientKey(unsigned epoch) { return static_cast<unsigned char>(serverKey + 1 + epoch); }

enum class Pending { none, ticket, keyUpdate, fragment };

struct Model {
    DWORD protocol = SP_PROT_TLS1_3_CLIENT;
    bool established = true;
    Pending pending = Pending::none;
    unsigned epoch = 0;
    // Runs when the writer encrypts its encryptTrigger-th record.
    int encryptTrigger = 0;
    std::function<void()> onEncrypt;
    // What the test looks at.
    int incomplete = 0;  // DecryptMessage calls that found a partial record
    int withExtra = 0;   // DecryptMessage calls that left bytes behind the record
    int encrypted = 0;
    int unfreed = 0;  // output buffers that SSPI allocated and the client has not freed
    std::vector<std::string> handshakeInputs;  // per InitializeSecurityContextW call with input (see describe)
    bool refusePostHandshake = false;  // since an 'X'
    bool refuseSchCredentials = false;
    bool refuseAllCredentials = false;
    // Per AcquireCredentialsHandleW call: the structure's dwVersion, and for
    // SCHANNEL_CRED its enabled protocols, for SCH_CREDENTIALS its disabled ones.
    std::vector<std::pair<DWORD, DWORD>> credentialsTried;
};
extern Model model;

// A record of the stub's wire format.
std::string record(char type, std::string_view payload, unsigned char key = serverKey);

// The size of the whole record at p, or 0 when fewer than its header bytes are there.
std::size_t recordSize(const char* p, std::size_t n);

// The types of the whole records in n bytes at p, and '+' for a partial one behind them.
std::string describe(const char* p, std::size_t n);

// The stub's table.
kestrune::tls::schannel::Sspi stubSspi();
SECURITY_STATUS WINAPI stubQuery(PCtxtHandle, ULONG attribute, void* into);

// What the client wrote, as the server reads it: the text of its records and
// the tokens between them (lowercase handshake tokens, 'U' for a KeyUpdate,
// after which its records use the next key). broken when the bytes are not
// whole records.
struct Written {
    std::string text;
    std::string tokens;
    bool broken = false;
};
Written decodeClient(const std::string& wire);

// A connected pair of loopback sockets on one io_context.
struct Sockets {
    asio::io_context io;
    tcp::socket peer{io};
    tcp::socket client{io};

    // socketBuffer: the client's send and the peer's receive buffer (0: the system's).
    explicit Sockets(int socketBuffer = 0) {
        tcp::acceptor acceptor(io);
        acceptor.open(tcp::v4());
        client.open(tcp::v4());
        if (socketBuffer > 0) {
            acceptor.set_option(asio::socket_base::receive_buffer_size(socketBuffer));
            client.set_option(asio::socket_base::send_buffer_size(socketBuffer));
        }
        acceptor.bind({asio::ip::address_v4::loopback(), 0});
        acceptor.listen();
        client.connect(acceptor.local_endpoint());
        peer = acceptor.accept();
        model = {};
    }

    // The peer writes the chunks with a pause between them, so that each
    // arrives in a read of its own.
    void peerWrites(std::vector<std::string> chunks) {
        asio::co_spawn(
            io,
            [this, chunks = std::move(chunks)]() -> asio::awaitable<void> {
                asio::steady_timer pause(io);
                for (const auto& c : chunks) {
                    co_await asio::async_write(peer, asio::buffer(c), asio::use_awaitable);
                    pause.expires_after(std::chrono::milliseconds(5));
                    co_await pause.async_wait(asio::use_awaitable);
                }
            },
            asio::detached);
    }

    // Everything the client sent until it closed.
    std::string peerReadsAll() {
        std::string wire;
        error_code ec;
        asio::read(peer, asio::dynamic_buffer(wire), ec);
        return wire;
    }
};

}  // namespace sspi_stub
