// The SChannel layer over a real loopback socket, with SSPI replaced by a
// stub whose "records" are easy to write by hand: a type byte, a two-byte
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
//    record of a message whose rest comes in an 'H' record.
//  - InitializeSecurityContextW then completes the message: with SEC_E_OK,
//    handing back all of its input that is not the message as
//    SECBUFFER_EXTRA (cbBuffer only: its pvBuffer holds no copy); a KeyUpdate
//    produces our KeyUpdate ('U') as its token and switches our write key; an
//    'F' waits for its 'H' (SEC_E_INCOMPLETE_MESSAGE until it is whole). Called
//    with nothing pending, it fails with SEC_E_CONTEXT_EXPIRED, as Windows 11
//    does for a client that feeds application records back to it. A call
//    without phNewContext fails.
//  - During the client handshake: 'S' is the server's last flight; 'Q' asks
//    for an optional client certificate (SEC_I_INCOMPLETE_CREDENTIALS, input
//    untouched, until the call is repeated with ISC_REQ_USE_SUPPLIED_CREDS);
//    'R' asks for one again and again; 'Z' makes a step that takes nothing and
//    says nothing.
//  - SECPKG_ATTR_CONNECTION_INFO reports the negotiated protocol.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ws/cancel.hpp"
#include "ws/error.hpp"
#include "ws/tls_schannel.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;
using kestrune::ws::schannel::Sspi;
using kestrune::ws::schannel::Stream;
namespace ws = kestrune::ws;

namespace {

constexpr unsigned char serverKey = 0x5A;
constexpr ULONG headerSize = 3, trailerSize = 2, maxMessage = 16;
constexpr ULONG_PTR contextMagic = 0x4b53;

// The client's write key after `epoch` key updates.
unsigned char clientKey(unsigned epoch) { return static_cast<unsigned char>(serverKey + 1 + epoch); }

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
    std::vector<std::string> handshakeInputs;  // per InitializeSecurityContextW call with input (see describe)
};
Model model;

std::string record(char type, std::string_view payload, unsigned char key = serverKey) {
    std::string r;
    r += type;
    r += static_cast<char>(payload.size() >> 8);
    r += static_cast<char>(payload.size() & 0xff);
    for (char c : payload) r += static_cast<char>(c ^ key);
    r += "\xee\xee";
    return r;
}

// The size of the whole record at p, or 0 when fewer than its header bytes are there.
std::size_t recordSize(const char* p, std::size_t n) {
    if (n < headerSize) return 0;
    return headerSize + (static_cast<unsigned char>(p[1]) << 8 | static_cast<unsigned char>(p[2])) + trailerSize;
}

// The types of the whole records in n bytes at p, and '+' for a partial one behind them.
std::string describe(const char* p, std::size_t n) {
    std::string kinds;
    for (std::size_t at = 0; at < n;) {
        const std::size_t size = recordSize(p + at, n - at);
        if (size == 0 || size > n - at) return kinds + '+';
        kinds += p[at];
        at += size;
    }
    return kinds;
}

// The whole record at the start of n bytes at p, or SEC_E_INCOMPLETE_MESSAGE
// with SECBUFFER_MISSING in missing.
SECURITY_STATUS wholeRecord(const char* p, std::size_t n, std::size_t& total, SecBuffer& missing) {
    total = recordSize(p, n);
    if (total != 0 && n >= total) return SEC_E_OK;
    missing = {static_cast<ULONG>(total == 0 ? headerSize - n : total - n), SECBUFFER_MISSING, nullptr};
    return SEC_E_INCOMPLETE_MESSAGE;
}

SECURITY_STATUS WINAPI stubDecrypt(PCtxtHandle ctx, PSecBufferDesc desc, ULONG, PULONG) {
    if (ctx == nullptr || ctx->dwLower != contextMagic) return SEC_E_INVALID_HANDLE;
    // A post-handshake message is completed before anything else is decrypted.
    if (model.pending != Pending::none) return SEC_E_OUT_OF_SEQUENCE;
    SecBuffer* b = desc->pBuffers;
    if (desc->cBuffers != 4 || b[0].BufferType != SECBUFFER_DATA) return SEC_E_INVALID_TOKEN;
    char* p = static_cast<char*>(b[0].pvBuffer);
    const std::size_t n = b[0].cbBuffer;
    std::size_t total = 0;
    if (wholeRecord(p, n, total, b[1]) != SEC_E_OK) {
        ++model.incomplete;
        return SEC_E_INCOMPLETE_MESSAGE;
    }
    const std::size_t len = total - headerSize - trailerSize;
    const bool application = p[0] == 'D';
    for (std::size_t i = 0; i < len; ++i) p[headerSize + i] = static_cast<char>(p[headerSize + i] ^ serverKey);
    b[0] = {headerSize, SECBUFFER_STREAM_HEADER, p};
    b[1] = {static_cast<ULONG>(application ? len : 0), SECBUFFER_DATA, p + headerSize};
    b[2] = {trailerSize, SECBUFFER_STREAM_TRAILER, p + headerSize + len};
    if (n > total) {
        ++model.withExtra;
        b[3] = {static_cast<ULONG>(n - total), SECBUFFER_EXTRA, p + total};
    }
    switch (p[0]) {
        case 'D': return SEC_E_OK;
        case 'C': return SEC_I_CONTEXT_EXPIRED;
        case 'T': model.pending = Pending::ticket; return SEC_I_RENEGOTIATE;
        case 'K': model.pending = Pending::keyUpdate; return SEC_I_RENEGOTIATE;
        case 'F': model.pending = Pending::fragment; return SEC_I_RENEGOTIATE;
        default: return SEC_E_DECRYPT_FAILURE;
    }
}

SECURITY_STATUS WINAPI stubEncrypt(PCtxtHandle, ULONG, PSecBufferDesc desc, ULONG) {
    SecBuffer* b = desc->pBuffers;
    if (b[0].BufferType != SECBUFFER_STREAM_HEADER || b[0].cbBuffer != headerSize ||
        b[1].BufferType != SECBUFFER_DATA || b[1].cbBuffer > maxMessage || b[2].BufferType != SECBUFFER_STREAM_TRAILER ||
        b[2].cbBuffer != trailerSize || static_cast<char*>(b[1].pvBuffer) != static_cast<char*>(b[0].pvBuffer) + headerSize) {
        return SEC_E_INVALID_TOKEN;
    }
    const std::string r = record('D', std::string_view(static_cast<const char*>(b[1].pvBuffer), b[1].cbBuffer),
                                 clientKey(model.epoch));
    std::memcpy(b[0].pvBuffer, r.data(), r.size());
    if (++model.encrypted == model.encryptTrigger && model.onEncrypt) model.onEncrypt();
    return SEC_E_OK;
}

void giveToken(PSecBufferDesc out, const std::string& token) {
    char* bytes = static_cast<char*>(std::malloc(token.size()));
    std::memcpy(bytes, token.data(), token.size());
    out->pBuffers[0] = {static_cast<ULONG>(token.size()), SECBUFFER_TOKEN, bytes};
}

// What follows the first `used` bytes of the input goes back as SECBUFFER_EXTRA.
void leaveExtra(SecBuffer* in, std::size_t used) {
    if (in[0].cbBuffer > used) in[1] = {static_cast<ULONG>(in[0].cbBuffer - used), SECBUFFER_EXTRA, nullptr};
}

SECURITY_STATUS clientHandshake(ULONG flags, SecBuffer* in, PSecBufferDesc out) {
    const char* p = static_cast<const char*>(in[0].pvBuffer);
    const std::size_t n = in[0].cbBuffer;
    std::size_t total = 0;
    if (const SECURITY_STATUS s = wholeRecord(p, n, total, in[1]); s != SEC_E_OK) return s;
    switch (p[0]) {
        case 'S':
            model.established = true;
            giveToken(out, record('f', "finished"));
            leaveExtra(in, total);
            return SEC_E_OK;
        case 'Q':
            if ((flags & ISC_REQ_USE_SUPPLIED_CREDS) == 0) return SEC_I_INCOMPLETE_CREDENTIALS;
            giveToken(out, record('n', "no certificate"));
            leaveExtra(in, total);
            return SEC_I_CONTINUE_NEEDED;
        case 'R': return SEC_I_INCOMPLETE_CREDENTIALS;
        case 'Z': leaveExtra(in, 0); return SEC_I_CONTINUE_NEEDED;
        default: return SEC_E_INVALID_TOKEN;
    }
}

SECURITY_STATUS postHandshake(SecBuffer* in, PSecBufferDesc out) {
    const Pending pending = model.pending;
    switch (pending) {
        case Pending::none: return SEC_E_CONTEXT_EXPIRED;
        case Pending::ticket:
        case Pending::keyUpdate:
            if (pending == Pending::keyUpdate) {
                giveToken(out, record('U', "", clientKey(model.epoch)));
                ++model.epoch;
            }
            model.pending = Pending::none;
            leaveExtra(in, 0);
            return SEC_E_OK;
        case Pending::fragment: {
            const char* p = static_cast<const char*>(in[0].pvBuffer);
            std::size_t total = 0;
            if (const SECURITY_STATUS s = wholeRecord(p, in[0].cbBuffer, total, in[1]); s != SEC_E_OK) return s;
            if (p[0] != 'H') return SEC_E_INVALID_TOKEN;
            model.pending = Pending::none;
            leaveExtra(in, total);
            return SEC_E_OK;
        }
    }
    return SEC_E_INTERNAL_ERROR;
}

SECURITY_STATUS WINAPI stubInitialize(PCredHandle, PCtxtHandle ctx, SEC_WCHAR*, ULONG flags, ULONG, ULONG,
                                      PSecBufferDesc in, ULONG, PCtxtHandle newCtx, PSecBufferDesc out, PULONG,
                                      PTimeStamp) {
    if (newCtx == nullptr) return SEC_E_INVALID_HANDLE;  // "should always be non-NULL"
    if (out == nullptr || out->cBuffers < 1 || out->pBuffers[0].BufferType != SECBUFFER_TOKEN) {
        return SEC_E_INVALID_TOKEN;
    }
    if (ctx == nullptr) {  // the first call of a handshake: no input, a new context
        if (in != nullptr) return SEC_E_INVALID_TOKEN;
        newCtx->dwLower = contextMagic;
        newCtx->dwUpper = 0;
        model.established = false;
        giveToken(out, record('h', "hello"));
        return SEC_I_CONTINUE_NEEDED;
    }
    if (ctx->dwLower != contextMagic || newCtx != ctx) return SEC_E_INVALID_HANDLE;
    if (in == nullptr || in->cBuffers != 2 || in->pBuffers[0].BufferType != SECBUFFER_TOKEN ||
        in->pBuffers[1].BufferType != SECBUFFER_EMPTY) {
        return SEC_E_INVALID_TOKEN;
    }
    const SecBuffer& token = in->pBuffers[0];
    model.handshakeInputs.push_back(describe(static_cast<const char*>(token.pvBuffer), token.cbBuffer));
    return model.established ? postHandshake(in->pBuffers, out) : clientHandshake(flags, in->pBuffers, out);
}

SECURITY_STATUS WINAPI stubQuery(PCtxtHandle, ULONG attribute, void* into) {
    if (attribute == SECPKG_ATTR_STREAM_SIZES) {
        *static_cast<SecPkgContext_StreamSizes*>(into) = {headerSize, trailerSize, maxMessage, 4, 16};
        return SEC_E_OK;
    }
    if (attribute == SECPKG_ATTR_CONNECTION_INFO) {
        *static_cast<SecPkgContext_ConnectionInfo*>(into) = {model.protocol, CALG_AES_256, 256, CALG_SHA_384, 0,
                                                             CALG_ECDH_EPHEM, 256};
        return SEC_E_OK;
    }
    return SEC_E_UNSUPPORTED_FUNCTION;
}

SECURITY_STATUS WINAPI stubFree(void* p) {
    std::free(p);
    return SEC_E_OK;
}
SECURITY_STATUS WINAPI stubDelete(PCtxtHandle) { return SEC_E_OK; }
SECURITY_STATUS WINAPI stubFreeCredentials(PCredHandle) { return SEC_E_OK; }

Sspi stubSspi() {
    Sspi s;
    s.decrypt = &stubDecrypt;
    s.encrypt = &stubEncrypt;
    s.initialize = &stubInitialize;
    s.query = &stubQuery;
    s.freeBuffer = &stubFree;
    s.deleteContext = &stubDelete;
    s.freeCredentials = &stubFreeCredentials;
    return s;
}

// What the client wrote, as the server reads it: the text of its records and
// the tokens between them (lowercase handshake tokens, 'U' for a KeyUpdate,
// after which its records use the next key). broken when the bytes are not
// whole records.
struct Written {
    std::string text;
    std::string tokens;
    bool broken = false;
};
Written decodeClient(const std::string& wire) {
    Written w;
    unsigned epoch = 0;
    for (std::size_t at = 0; at < wire.size();) {
        const std::size_t size = recordSize(wire.data() + at, wire.size() - at);
        if (size == 0 || size > wire.size() - at) {
            w.broken = true;
            break;
        }
        const char type = wire[at];
        if (type == 'D') {
            for (std::size_t i = headerSize; i < size - trailerSize; ++i) {
                w.text += static_cast<char>(wire[at + i] ^ clientKey(epoch));
            }
        } else {
            w.tokens += type;
            if (type == 'U') ++epoch;
        }
        at += size;
    }
    return w;
}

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
                    pause.expires_after(5ms);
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

struct Pair : Sockets {
    std::unique_ptr<Stream> stream;

    explicit Pair(std::string pending = {}, int socketBuffer = 0) : Sockets(socketBuffer) {
        SecPkgContext_StreamSizes sizes{};
        stubQuery(nullptr, SECPKG_ATTR_STREAM_SIZES, &sizes);
        stream = std::make_unique<Stream>(std::move(client), CredHandle{}, CtxtHandle{contextMagic, 0}, sizes,
                                          std::vector<char>(pending.begin(), pending.end()), L"lobby.test",
                                          stubSspi());
    }

    // Reads until the stream fails or want bytes have arrived.
    asio::awaitable<std::string> readUpTo(std::size_t want, error_code& ec) {
        std::string got;
        char buf[7];  // smaller than a record: a record is handed out over several reads
        while (got.size() < want) {
            const std::size_t n = co_await stream->readSome(asio::buffer(buf), ec);
            if (ec) break;
            got.append(buf, n);
        }
        co_return got;
    }

    std::string readUpToNow(std::size_t want, error_code& ec) {
        std::string got;
        asio::co_spawn(
            io, [&]() -> asio::awaitable<void> { got = co_await readUpTo(want, ec); }, asio::detached);
        io.run_for(5s);
        io.restart();
        return got;
    }
};

}  // namespace

TEST(SchannelRecords, SplitAndMergedRecordsGiveTheSameText) {
    const std::string text = "hello, lobby; 你好";
    const std::string wire = record('D', text.substr(0, 5)) + record('D', "") + record('D', text.substr(5));
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        bool expectSplit;
        bool expectMerged;
    };
    std::vector<std::string> bytes;
    for (char c : wire) bytes.emplace_back(1, c);
    const Case cases[] = {
        {"one write", {wire}, false, true},
        {"byte by byte", bytes, true, false},
        {"header split", {wire.substr(0, 2), wire.substr(2, 9), wire.substr(11)}, true, true},
        {"record and a half", {wire.substr(0, 14), wire.substr(14)}, true, true},
    };
    for (const Case& c : cases) {
        Pair p;
        p.peerWrites(c.chunks);
        error_code ec;
        EXPECT_EQ(p.readUpToNow(text.size(), ec), text) << c.name;
        EXPECT_FALSE(ec) << c.name << ": " << ec.message();
        EXPECT_EQ(model.incomplete > 0, c.expectSplit) << c.name;
        EXPECT_EQ(model.withExtra > 0, c.expectMerged) << c.name;
    }
}

TEST(SchannelRecords, BytesBehindTheHandshakeAreReadFirst) {
    Pair p(record('D', "early") + record('D', "-"));
    p.peerWrites({record('D', "late")});
    error_code ec;
    EXPECT_EQ(p.readUpToNow(10, ec), "early-late");
    EXPECT_FALSE(ec) << ec.message();
}

// TLS 1.3 post-handshake messages in the forms a lobby's server sends them.
// Each row reads while a writer sends a text of several records, then writes
// once more: no byte either way is lost, duplicated or reordered, and the
// stream keeps working. handshakeInputs is what each InitializeSecurityContextW
// call was given (see describe): only what DecryptMessage left behind the
// message, and more only when SSPI asked for it.
TEST(SchannelRecords, Tls13PostHandshakeMessages) {
    const std::string upgrade = "HTTP/1.1 101 Switching Protocols\r\n\r\n";
    const std::string fragment = record('H', "rest of the ticket");
    struct Case {
        const char* name;
        std::vector<std::string> chunks;  // from the peer, one read each
        std::string duringWrite;          // from the peer while the writer is between its records
        std::string text;                 // the application data in them
        std::vector<std::string> handshakeInputs;
        std::string answers;  // tokens the client sent
        DWORD protocol = SP_PROT_TLS1_3_CLIENT;
        bool fails = false;
    };
    const Case cases[] = {
        {"two tickets in the same read as the 101 response",
         {record('T', "") + record('T', "") + record('D', upgrade), record('D', "frame")},
         "",
         upgrade + "frame",
         {"TD", "D"},
         ""},
        {"a ticket between two application records in one read",
         {record('D', "before ") + record('T', "") + record('D', "after")},
         "",
         "before after",
         {"D"},
         ""},
        {"a ticket split across two reads",
         {record('D', "before ") + record('F', "") + fragment.substr(0, 4), fragment.substr(4) + record('D', "after")},
         "",
         "before after",
         {"+", "HD"},
         ""},
        {"a key update in the middle of a relay",
         {record('D', "before ")},
         record('K', "") + record('D', "after"),
         "before after",
         {"D"},
         "U"},
        {"SEC_I_RENEGOTIATE with no SECBUFFER_EXTRA",
         {record('D', "before ") + record('T', ""), record('D', "after")},
         "",
         "before after",
         {""},
         ""},
        {"a TLS 1.2 renegotiation is refused",
         {record('D', "before ") + record('T', "") + record('D', "after")},
         "",
         "before ",
         {},
         "",
         SP_PROT_TLS1_2_CLIENT,
         true},
    };
    const std::string relay(100, 'r');  // seven records of at most 16 bytes
    for (const Case& c : cases) {
        Pair p;
        model.protocol = c.protocol;
        if (!c.duringWrite.empty()) {
            model.encryptTrigger = 2;
            model.onEncrypt = [&] { asio::write(p.peer, asio::buffer(c.duringWrite)); };
        }
        p.peerWrites(c.chunks);
        std::string read;
        error_code readEc, writeEc;
        bool readDone = false;
        asio::co_spawn(
            p.io,
            [&]() -> asio::awaitable<void> {
                read = co_await p.readUpTo(c.text.size() + (c.fails ? 1 : 0), readEc);
                readDone = true;
            },
            asio::detached);
        asio::co_spawn(
            p.io,
            [&]() -> asio::awaitable<void> {
                co_await p.stream->writeAll({asio::buffer(relay), asio::const_buffer()}, writeEc);
                while (!readDone) {
                    asio::steady_timer t(p.io, 1ms);
                    co_await t.async_wait(asio::use_awaitable);
                }
                if (!writeEc && !readEc) {
                    co_await p.stream->writeAll({asio::buffer("more", 4), asio::const_buffer()}, writeEc);
                }
                p.stream->close();
            },
            asio::detached);
        p.io.run_for(5s);
        EXPECT_TRUE(readDone) << c.name;
        EXPECT_EQ(read, c.text) << c.name;
        if (c.fails) {
            EXPECT_EQ(readEc, ws::Error::tls) << c.name;
        } else {
            EXPECT_FALSE(readEc) << c.name << ": " << readEc.message();
        }
        EXPECT_EQ(model.handshakeInputs, c.handshakeInputs) << c.name;
        const Written w = decodeClient(p.peerReadsAll());
        EXPECT_FALSE(w.broken) << c.name;
        EXPECT_FALSE(writeEc) << c.name << ": " << writeEc.message();
        EXPECT_EQ(w.text, relay + (c.fails ? "" : "more")) << c.name;
        EXPECT_EQ(w.tokens, c.answers) << c.name;
        EXPECT_EQ(model.pending, c.fails ? Pending::ticket : Pending::none) << c.name;
    }
}

// The client handshake's steps: what each InitializeSecurityContextW call was
// given, which tokens went to the server, and what stays for DecryptMessage.
TEST(SchannelHandshake, StepsOfTheClientHandshake) {
    const std::string server = record('S', "server flight");
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        std::vector<std::string> handshakeInputs;
        std::string tokens;
        std::string left;  // kinds of the records left behind the handshake
        bool fails = false;
    };
    const Case cases[] = {
        {"the server's flight and early data in one read", {server + record('D', "early")}, {"SD"}, "hf", "D"},
        {"the server's flight split across reads", {server.substr(0, 2), server.substr(2)}, {"+", "S"}, "hf", ""},
        {"a server that asks for an optional client certificate",
         {record('Q', "which CAs") + server},
         {"QS", "QS", "S"},
         "hnf",
         ""},
        {"a server that asks for a client certificate again and again", {record('R', "")}, {"R", "R"}, "h", "R", true},
        {"a step that takes nothing and says nothing", {record('Z', "")}, {"Z"}, "h", "Z", true},
    };
    for (const Case& c : cases) {
        Sockets s;
        s.peerWrites(c.chunks);
        const Sspi sspi = stubSspi();
        CredHandle cred{};
        CtxtHandle ctx{};
        bool haveContext = false;
        std::vector<char> in;
        error_code ec;
        bool done = false;
        asio::co_spawn(
            s.io,
            [&]() -> asio::awaitable<void> {
                co_await ws::schannel::negotiate(s.client, sspi, cred, ctx, haveContext, L"lobby.test", in, nullptr,
                                                 ec);
                done = true;
                s.client.close();
            },
            asio::detached);
        s.io.run_for(5s);
        EXPECT_TRUE(done) << c.name;
        EXPECT_EQ(ec, c.fails ? make_error_code(ws::Error::tls) : error_code()) << c.name << ": " << ec.message();
        EXPECT_TRUE(haveContext) << c.name;
        EXPECT_EQ(model.handshakeInputs, c.handshakeInputs) << c.name;
        EXPECT_EQ(describe(in.data(), in.size()), c.left) << c.name;
        const Written w = decodeClient(s.peerReadsAll());
        EXPECT_FALSE(w.broken) << c.name;
        EXPECT_EQ(w.tokens, c.tokens) << c.name;
    }
}

TEST(SchannelRecords, ClosingRecordEndsTheStreamAfterItsText) {
    Pair p;
    p.peerWrites({record('D', "bye") + record('C', "") + record('D', "never")});
    error_code ec;
    EXPECT_EQ(p.readUpToNow(100, ec), "bye");
    EXPECT_EQ(ec, asio::error::eof);
}

TEST(SchannelRecords, BrokenRecordFailsTheRead) {
    Pair p;
    p.peerWrites({record('D', "ok") + record('X', "junk")});
    error_code ec;
    EXPECT_EQ(p.readUpToNow(100, ec), "ok");
    EXPECT_TRUE(ec);
}

TEST(SchannelRecords, WritesAreCutIntoRecordsOfTheAllowedSize) {
    Pair p;
    const std::string head = "0123456789", body = "abcdefghijklmnopqrstuvwxyzABCD";
    error_code ec;
    asio::co_spawn(
        p.io,
        [&]() -> asio::awaitable<void> {
            co_await p.stream->writeAll({asio::buffer(head), asio::buffer(body)}, ec);
            p.stream->close();
        },
        asio::detached);
    p.io.run_for(5s);
    p.io.restart();
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(model.encrypted, 3);  // 40 bytes in records of at most 16
    const std::string wire = p.peerReadsAll();
    EXPECT_EQ(wire.size(), 3 * (headerSize + trailerSize) + head.size() + body.size());
    const Written w = decodeClient(wire);
    EXPECT_FALSE(w.broken);
    EXPECT_EQ(w.text, head + body);
}

TEST(SchannelRecords, CloseEndsAPendingReadAtOnce) {
    Pair p;
    error_code ec;
    bool done = false;
    asio::co_spawn(
        p.io,
        [&]() -> asio::awaitable<void> {
            char buf[16];
            co_await p.stream->readSome(asio::buffer(buf), ec);
            done = true;
        },
        asio::detached);
    asio::steady_timer later(p.io, 50ms);
    later.async_wait([&](const error_code&) { p.stream->close(); });
    const auto start = std::chrono::steady_clock::now();
    p.io.run_for(5s);
    EXPECT_TRUE(done);
    EXPECT_TRUE(ec);  // the code differs between Windows and Wine
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

// A peer that neither reads nor sends: closing the stream ends a write that
// waits for room, alone or beside a pending read, at once and with an error.
// Wine's closesocket alone completes neither. The stream is destroyed as
// soon as both tasks have returned, so whatever the system does later with
// the abandoned operations happens with the stream gone.
TEST(SchannelRecords, CloseEndsAWriteThatWaitsForRoomAtOnce) {
    constexpr int smallBuffer = 4096;
    const std::string chunk(4096, 'w');
    for (const bool withRead : {false, true}) {
        const char* name = withRead ? "write and read" : "write";
        auto owned = std::make_unique<Pair>(std::string(), smallBuffer);
        Pair& p = *owned;
        error_code readEc, writeEc;
        bool readDone = false, writeDone = false;
        int writes = 0;
        if (withRead) {
            asio::co_spawn(
                p.io,
                [&]() -> asio::awaitable<void> {
                    char buf[16];
                    co_await p.stream->readSome(asio::buffer(buf), readEc);
                    readDone = true;
                },
                asio::detached);
        }
        asio::co_spawn(
            p.io,
            [&]() -> asio::awaitable<void> {
                while (!writeEc) {
                    co_await p.stream->writeAll({asio::buffer(chunk), asio::const_buffer()}, writeEc);
                    ++writes;
                }
                writeDone = true;
            },
            asio::detached);
        // Until a write has waited for room for a while.
        for (int seen = -1; seen != writes && !writeDone;) {
            seen = writes;
            p.io.run_for(300ms);
        }
        ASSERT_FALSE(writeDone) << name << ": " << writeEc.message();
        ASSERT_EQ(readDone, false) << name;
        p.stream->close();
        const auto closed = std::chrono::steady_clock::now();
        while ((!writeDone || readDone != withRead) && std::chrono::steady_clock::now() - closed < 3s) {
            p.io.run_for(10ms);
        }
        EXPECT_TRUE(writeDone) << name;
        EXPECT_TRUE(writeEc) << name;
        EXPECT_EQ(readDone, withRead) << name;
        if (withRead) {
            EXPECT_TRUE(readEc) << name;
        }
        EXPECT_LT(std::chrono::steady_clock::now() - closed, 1s) << name;
        if (!writeDone || readDone != withRead) {
            // A task still waits in the stream, and the io_context would wait
            // for the pending operations when destroyed: leave both be.
            (void)owned.release();
            continue;
        }
        p.stream.reset();
        p.io.run_for(200ms);  // late completions, with the stream gone
    }
}

// The certificate check's thread: a verdict in time comes back to the loop;
// a stop ends the wait at once, and the late verdict is dropped while what
// the check owns is still freed, on its own thread.
TEST(SchannelChainCheck, AStopEndsTheWaitAtOnceAndTheLateVerdictIsDropped) {
    struct Owned {
        std::atomic<int>* freed;
        ~Owned() { ++*freed; }
    };
    std::atomic<int> freed = 0;
    auto checkTaking = [&](std::chrono::milliseconds time, bool verdict) {
        return [owned = std::make_shared<Owned>(&freed), time, verdict] {
            std::this_thread::sleep_for(time);
            return verdict;
        };
    };
    asio::io_context io;
    kestrune::Context stop;
    struct Outcome {
        bool verdict = false;
        error_code ec;
        std::chrono::steady_clock::duration took{};
        bool done = false;
    } inTime, refused, stopped;
    auto wait = [&](std::function<bool()> check, std::stop_token token, Outcome& out) -> asio::awaitable<void> {
        const auto start = std::chrono::steady_clock::now();
        out.verdict = co_await ws::schannel::checkOffLoop(std::move(check), token, out.ec);
        out.took = std::chrono::steady_clock::now() - start;
        out.done = true;
    };
    asio::co_spawn(io, wait(checkTaking(100ms, true), {}, inTime), asio::detached);
    asio::co_spawn(io, wait(checkTaking(0ms, false), {}, refused), asio::detached);
    asio::co_spawn(io, wait(checkTaking(1500ms, true), stop.token(), stopped), asio::detached);
    asio::steady_timer later(io, 200ms);
    later.async_wait([&](const error_code&) { stop.cancel(); });
    io.run();  // returns once every wait has ended: the late verdict is not waited for
    EXPECT_TRUE(inTime.verdict);
    EXPECT_FALSE(inTime.ec);
    EXPECT_FALSE(refused.verdict);
    EXPECT_FALSE(refused.ec);
    EXPECT_EQ(stopped.ec, ws::Error::cancelled);
    EXPECT_GE(stopped.took, 150ms);
    EXPECT_LT(stopped.took, 700ms);
    EXPECT_EQ(freed, 2);
    // The stopped check finishes later: its verdict reaches nothing, and what it owned is freed.
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (freed < 3 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(freed, 3);
    io.restart();
    EXPECT_EQ(io.poll(), 0u);
}
