// The SChannel record layer over a real loopback socket, with SSPI replaced
// by a stub whose "records" are easy to write by hand: a type byte, a
// two-byte length, the payload XORed with a key, and a two-byte trailer.
// The stub behaves as SSPI documents it: SEC_E_INCOMPLETE_MESSAGE for a
// partial record, SECBUFFER_EXTRA for bytes behind a record, decryption in
// place, SEC_I_RENEGOTIATE for a post-handshake message and
// SEC_I_CONTEXT_EXPIRED for the peer's close_notify.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "ws/tls_schannel.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;
using kestrune::ws::schannel::Sspi;
using kestrune::ws::schannel::Stream;

namespace {

constexpr unsigned char key = 0x5A;
constexpr ULONG headerSize = 3, trailerSize = 2, maxMessage = 16;

struct Counts {
    int incomplete = 0;    // decrypt calls that found a partial record
    int withExtra = 0;     // decrypt calls that left bytes behind the record
    int encrypted = 0;
    int handshakeCalls = 0;
};
Counts counts;

std::string record(char type, std::string_view payload) {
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

SECURITY_STATUS WINAPI stubDecrypt(PCtxtHandle, PSecBufferDesc desc, ULONG, PULONG) {
    SecBuffer* b = desc->pBuffers;
    char* p = static_cast<char*>(b[0].pvBuffer);
    const std::size_t n = b[0].cbBuffer;
    const std::size_t total = recordSize(p, n);
    if (total == 0 || n < total) {
        ++counts.incomplete;
        b[1] = {static_cast<ULONG>(total == 0 ? headerSize - n : total - n), SECBUFFER_MISSING, nullptr};
        return SEC_E_INCOMPLETE_MESSAGE;
    }
    const std::size_t len = total - headerSize - trailerSize;
    for (std::size_t i = 0; i < len; ++i) p[headerSize + i] = static_cast<char>(p[headerSize + i] ^ key);
    b[0] = {headerSize, SECBUFFER_STREAM_HEADER, p};
    b[1] = {static_cast<ULONG>(len), SECBUFFER_DATA, p + headerSize};
    b[2] = {trailerSize, SECBUFFER_STREAM_TRAILER, p + headerSize + len};
    if (n > total) {
        ++counts.withExtra;
        b[3] = {static_cast<ULONG>(n - total), SECBUFFER_EXTRA, p + total};
    }
    switch (p[0]) {
        case 'D': return SEC_E_OK;
        case 'T': return SEC_I_RENEGOTIATE;
        case 'C': return SEC_I_CONTEXT_EXPIRED;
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
    const std::string r =
        record('D', std::string_view(static_cast<const char*>(b[1].pvBuffer), b[1].cbBuffer));
    std::memcpy(b[0].pvBuffer, r.data(), r.size());
    ++counts.encrypted;
    return SEC_E_OK;
}

// The post-handshake exchange: the context wants one 'H' record and answers "ok".
SECURITY_STATUS WINAPI stubInitialize(PCredHandle, PCtxtHandle, SEC_WCHAR*, ULONG, ULONG, ULONG, PSecBufferDesc in,
                                      ULONG, PCtxtHandle, PSecBufferDesc out, PULONG, PTimeStamp) {
    ++counts.handshakeCalls;
    SecBuffer* b = in->pBuffers;
    const char* p = static_cast<const char*>(b[0].pvBuffer);
    const std::size_t n = b[0].cbBuffer;
    const std::size_t total = recordSize(p, n);
    if (total == 0 || n < total) return SEC_E_INCOMPLETE_MESSAGE;
    if (p[0] != 'H') return SEC_E_INVALID_TOKEN;
    if (n > total) b[1] = {static_cast<ULONG>(n - total), SECBUFFER_EXTRA, nullptr};
    char* token = static_cast<char*>(std::malloc(2));
    std::memcpy(token, "ok", 2);
    out->pBuffers[0] = {2, SECBUFFER_TOKEN, token};
    return SEC_E_OK;
}

SECURITY_STATUS WINAPI stubQuery(PCtxtHandle, ULONG attribute, void* into) {
    if (attribute != SECPKG_ATTR_STREAM_SIZES) return SEC_E_UNSUPPORTED_FUNCTION;
    *static_cast<SecPkgContext_StreamSizes*>(into) = {headerSize, trailerSize, maxMessage, 4, 16};
    return SEC_E_OK;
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

struct Pair {
    asio::io_context io;
    tcp::socket peer{io};
    std::unique_ptr<Stream> stream;

    // socketBuffer: the client's send and the peer's receive buffer (0: the system's).
    explicit Pair(std::string pending = {}, int socketBuffer = 0) {
        tcp::acceptor acceptor(io);
        acceptor.open(tcp::v4());
        tcp::socket client(io);
        client.open(tcp::v4());
        if (socketBuffer > 0) {
            acceptor.set_option(asio::socket_base::receive_buffer_size(socketBuffer));
            client.set_option(asio::socket_base::send_buffer_size(socketBuffer));
        }
        acceptor.bind({asio::ip::address_v4::loopback(), 0});
        acceptor.listen();
        client.connect(acceptor.local_endpoint());
        peer = acceptor.accept();
        SecPkgContext_StreamSizes sizes{};
        stubQuery(nullptr, SECPKG_ATTR_STREAM_SIZES, &sizes);
        stream = std::make_unique<Stream>(std::move(client), CredHandle{}, CtxtHandle{}, sizes,
                                          std::vector<char>(pending.begin(), pending.end()), L"lobby.test",
                                          stubSspi());
        counts = {};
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

    // Reads until the stream fails or want bytes have arrived.
    std::string readUpTo(std::size_t want, error_code& ec) {
        std::string got;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                char buf[7];  // smaller than a record: a record is handed out over several reads
                while (got.size() < want) {
                    const std::size_t n = co_await stream->readSome(asio::buffer(buf), ec);
                    if (ec) co_return;
                    got.append(buf, n);
                }
            },
            asio::detached);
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
        EXPECT_EQ(p.readUpTo(text.size(), ec), text) << c.name;
        EXPECT_FALSE(ec) << c.name << ": " << ec.message();
        EXPECT_EQ(counts.incomplete > 0, c.expectSplit) << c.name;
        EXPECT_EQ(counts.withExtra > 0, c.expectMerged) << c.name;
    }
}

TEST(SchannelRecords, BytesBehindTheHandshakeAreReadFirst) {
    Pair p(record('D', "early") + record('D', "-"));
    p.peerWrites({record('D', "late")});
    error_code ec;
    EXPECT_EQ(p.readUpTo(10, ec), "early-late");
    EXPECT_FALSE(ec) << ec.message();
}

TEST(SchannelRecords, PostHandshakeMessageIsAnsweredAndReadingGoesOn) {
    Pair p;
    // The handshake record comes in a later write, so the exchange must wait for it.
    p.peerWrites({record('D', "before ") + record('T', ""), record('H', "ticket").substr(0, 4),
                  record('H', "ticket").substr(4) + record('D', "after")});
    error_code ec;
    EXPECT_EQ(p.readUpTo(12, ec), "before after");
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_GE(counts.handshakeCalls, 2);  // one found the record incomplete
    std::string answer(2, '\0');
    asio::read(p.peer, asio::buffer(answer));
    EXPECT_EQ(answer, "ok");
}

TEST(SchannelRecords, ClosingRecordEndsTheStreamAfterItsText) {
    Pair p;
    p.peerWrites({record('D', "bye") + record('C', "") + record('D', "never")});
    error_code ec;
    EXPECT_EQ(p.readUpTo(100, ec), "bye");
    EXPECT_EQ(ec, asio::error::eof);
}

TEST(SchannelRecords, BrokenRecordFailsTheRead) {
    Pair p;
    p.peerWrites({record('D', "ok") + record('X', "junk")});
    error_code ec;
    EXPECT_EQ(p.readUpTo(100, ec), "ok");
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
        },
        asio::detached);
    p.io.run_for(5s);
    p.io.restart();
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(counts.encrypted, 3);  // 40 bytes in records of at most 16
    std::string wire(3 * (headerSize + trailerSize) + head.size() + body.size(), '\0');
    asio::read(p.peer, asio::buffer(wire));
    std::string text;
    for (std::size_t at = 0; at < wire.size();) {
        const std::size_t size = recordSize(wire.data() + at, wire.size() - at);
        ASSERT_GT(size, 0u);
        for (std::size_t i = headerSize; i < size - trailerSize; ++i) text += static_cast<char>(wire[at + i] ^ key);
        at += size;
    }
    EXPECT_EQ(text, head + body);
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
