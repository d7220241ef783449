// The record stream over a real loopback socket, with the stubbed SSPI.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "async/error.hpp"
#include "support/sspi_stub_win.hpp"
#include "tls/tls_schannel.hpp"

using namespace sspi_stub;
using namespace std::chrono_literals;
using kestrune::tls::schannel::Sspi;
using kestrune::tls::schannel::Stream;
namespace async = kestrune::async;

namespace {

struct Pair : Sockets {
    std::unique_ptr<Stream> stream;

    // As startTls hands the stream over, with the protocol asked for once.
    explicit Pair(std::string pending = {}, int socketBuffer = 0, DWORD protocol = SP_PROT_TLS1_3_CLIENT)
        : Sockets(socketBuffer) {
        model.protocol = protocol;
        SecPkgContext_StreamSizes sizes{};
        stubQuery(nullptr, SECPKG_ATTR_STREAM_SIZES, &sizes);
        SecPkgContext_ConnectionInfo info{};
        stubQuery(nullptr, SECPKG_ATTR_CONNECTION_INFO, &info);
        stream = std::make_unique<Stream>(std::move(client), CredHandle{}, CtxtHandle{contextMagic, 0}, sizes,
                                          info.dwProtocol, std::vector<char>(pending.begin(), pending.end()),
                                          L"lobby.test", stubSspi());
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
// once more: no byte either way is lost, duplicated or reordered, no record
// is encrypted while a message is pending (the stub refuses it, as Windows
// does), a token goes out before every record encrypted after it, and the
// stream keeps working. handshakeInputs is what each
// InitializeSecurityContextW call was given (see describe): only what
// DecryptMessage left behind the message, and more only when SSPI asked for
// it. The peer reads what the client wrote only once the reader has its text.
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
        // The writer's text fills the socket's buffers: it waits for room
        // until the peer reads, while the messages arrive.
        bool writerWaits = false;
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
        {"a key update while the writer waits for room",
         {record('D', "before "), record('K', "") + record('D', "after")},
         "",
         "before after",
         {"D"},
         "U",
         SP_PROT_TLS1_3_CLIENT,
         false,
         true},
        {"SEC_I_RENEGOTIATE with no SECBUFFER_EXTRA",
         {record('D', "before ") + record('T', ""), record('D', "after")},
         "",
         "before after",
         {""},
         ""},
        {"a refused message while the writer waits for room: its alert goes out before the write fails",
         {record('D', "before "), record('X', "") + record('D', "after")},
         "",
         "before ",
         {"D"},
         "a",
         SP_PROT_TLS1_3_CLIENT,
         true,
         true},
        {"a TLS 1.2 renegotiation is refused",
         {record('D', "before ") + record('T', "") + record('D', "after")},
         "",
         "before ",
         {},
         "",
         SP_PROT_TLS1_2_CLIENT,
         true},
    };
    for (const Case& c : cases) {
        // Seven records of at most 16 bytes, or far more than the buffers hold.
        const std::string relay(c.writerWaits ? 64 * 1024 : 100, 'r');
        Pair p({}, c.writerWaits ? 4096 : 0, c.protocol);
        if (!c.duringWrite.empty()) {
            model.encryptTrigger = 2;
            model.onEncrypt = [&] { asio::write(p.peer, asio::buffer(c.duringWrite)); };
        }
        p.peerWrites(c.chunks);
        std::string read, wire;
        error_code readEc, writeEc;
        bool readDone = false, wireDone = false;
        asio::co_spawn(
            p.io,
            [&]() -> asio::awaitable<void> {
                read = co_await p.readUpTo(c.text.size() + (c.fails ? 1 : 0), readEc);
                readDone = true;
                error_code ignored;
                co_await asio::async_read(p.peer, asio::dynamic_buffer(wire),
                                          asio::redirect_error(asio::use_awaitable, ignored));
                wireDone = true;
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
                if (!writeEc) co_await p.stream->writeAll({asio::buffer("more", 4), asio::const_buffer()}, writeEc);
                p.stream->close();
            },
            asio::detached);
        p.io.run_for(5s);
        EXPECT_TRUE(readDone) << c.name;
        EXPECT_TRUE(wireDone) << c.name;
        EXPECT_EQ(read, c.text) << c.name;
        EXPECT_EQ(model.handshakeInputs, c.handshakeInputs) << c.name;
        const Written w = decodeClient(wire);
        EXPECT_FALSE(w.broken) << c.name;
        EXPECT_EQ(w.tokens, c.answers) << c.name;
        if (c.fails) {
            // The stream is broken: what was written before stays whole, and
            // writing fails from then on.
            EXPECT_EQ(readEc, async::Error::tls) << c.name;
            EXPECT_EQ(writeEc, async::Error::tls) << c.name;
            EXPECT_EQ(relay.rfind(w.text, 0), 0u) << c.name;
            EXPECT_EQ(model.pending, Pending::ticket) << c.name;
        } else {
            EXPECT_FALSE(readEc) << c.name << ": " << readEc.message();
            EXPECT_FALSE(writeEc) << c.name << ": " << writeEc.message();
            EXPECT_EQ(w.text, relay + "more") << c.name;
            EXPECT_EQ(model.pending, Pending::none) << c.name;
        }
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
