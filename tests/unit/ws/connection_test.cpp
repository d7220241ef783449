#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <regex>
#include <set>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>

#include "async/cancel.hpp"
#include "async/error.hpp"
#include "dial/dial.hpp"
#include "platform/platform.hpp"
#include "support/ws_peer.hpp"
#include "tls/tls.hpp"
#include "ws/handshake.hpp"
#include "ws/url.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using kestrune::test::runCoroutine;
using kestrune::test::WsPeer;
namespace ws = kestrune::ws;
using boost::system::error_code;

namespace {

asio::awaitable<std::shared_ptr<ws::Connection>> connect(const std::string& url) {
    kestrune::async::Context ctx;
    auto r = co_await kestrune::dial::dial(url, ctx.token(), kestrune::platform::secureRandom);
    if (r.ec) throw std::runtime_error("dial " + url + ": " + r.ec.message());
    co_return r.connection;
}

std::string text(std::span<const std::byte> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

asio::awaitable<void> sleep(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

// Passes everything through to a real stream and counts the writes.
class CountingStream : public kestrune::async::ByteStream {
public:
    explicit CountingStream(std::unique_ptr<kestrune::async::ByteStream> inner) : inner_(std::move(inner)) {}
    asio::awaitable<std::size_t> readSome(asio::mutable_buffer into, error_code& ec) override {
        co_return co_await inner_->readSome(into, ec);
    }
    asio::awaitable<void> writeAll(std::array<asio::const_buffer, 2> bufs, error_code& ec) override {
        ++writes;
        co_await inner_->writeAll(bufs, ec);
    }
    void close() noexcept override { inner_->close(); }
    int writes = 0;

private:
    std::unique_ptr<kestrune::async::ByteStream> inner_;
};

// The dial's steps by hand, so that the connection's stream can be watched.
asio::awaitable<std::shared_ptr<ws::Connection>> connectCounting(const std::string& url, CountingStream*& counter) {
    const auto u = ws::parseUrl(url);
    if (!u) throw std::runtime_error("bad url " + url);
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::socket sock(ex);
    co_await sock.async_connect({asio::ip::make_address(u->host), static_cast<unsigned short>(std::stoi(u->port))},
                                asio::use_awaitable);
    error_code ec;
    kestrune::async::Context never;
    std::unique_ptr<kestrune::async::ByteStream> tls = co_await kestrune::tls::startTls(std::move(sock), u->host, never.token(), ec);
    if (ec || !tls) throw std::runtime_error("tls: " + ec.message());
    const std::string request = ws::handshakeRequest(*u, "dGhlIHNhbXBsZSBub25jZQ==");
    co_await tls->writeAll({asio::buffer(request), asio::const_buffer()}, ec);
    std::string head;
    std::array<char, 4096> chunk;
    std::size_t end;
    while ((end = head.find("\r\n\r\n")) == std::string::npos) {
        const std::size_t n = co_await tls->readSome(asio::buffer(chunk), ec);
        if (ec) throw std::runtime_error("handshake reply: " + ec.message());
        head.append(chunk.data(), n);
    }
    if (head.rfind("HTTP/1.1 101", 0) != 0) throw std::runtime_error("no upgrade: " + head);
    const std::string leftover = head.substr(end + 4);
    auto counting = std::make_unique<CountingStream>(std::move(tls));
    counter = counting.get();
    co_return std::make_shared<ws::Connection>(std::move(counting), kestrune::platform::secureRandom,
                                               std::as_bytes(std::span(leftover.data(), leftover.size())));
}

// Hands out the given messages, one per call, then nothing.
class ReadyMessages final : public ws::MoreMessages {
public:
    explicit ReadyMessages(std::vector<std::string> messages) : left(std::move(messages)) {}
    std::span<const std::byte> next() override {
        if (left.empty()) return {};
        current_ = std::move(left.front());
        left.erase(left.begin());
        return std::as_bytes(std::span(current_));
    }
    std::vector<std::string> left;

private:
    std::string current_;
};

const std::regex inspectedFrame(R"(frame (\w+) fin=1 rsv=0 op=(\d+) masked=1 len=(\d+) key=([0-9a-f]{8}))");

}  // namespace

TEST(Connection, EchoesTextAndBinaryOfEverySizeClass) {
    WsPeer peer;
    ASSERT_TRUE(runCoroutine([&]() -> asio::awaitable<void> {
        auto c = co_await connect(peer.wssUrl("/echo"));
        c->setReadLimit(1 << 20);
        kestrune::async::Context ctx;
        for (std::size_t size : {0u, 1u, 125u, 126u, 65535u, 65536u, 300000u}) {
            for (auto type : {ws::MessageType::text, ws::MessageType::binary}) {
                std::vector<std::byte> data(size);
                // Text must be UTF-8 for the peer; letters serve both types.
                for (std::size_t i = 0; i < size; ++i) data[i] = std::byte('a' + (i * 7 + size) % 26);
                error_code ec;
                co_await c->write(ctx.token(), type, data, ec);
                EXPECT_FALSE(ec) << ec.message();
                auto m = co_await c->read(ctx.token(), ec);
                EXPECT_FALSE(ec) << ec.message();
                EXPECT_EQ(m.type, type);
                EXPECT_TRUE(std::equal(m.data.begin(), m.data.end(), data.begin(), data.end())) << size;
            }
        }
    }));
}

TEST(Connection, AnswersPingsWhileReading) {
    WsPeer peer;
    ASSERT_TRUE(runCoroutine([&]() -> asio::awaitable<void> {
        auto c = co_await connect(peer.wssUrl("/ping"));
        kestrune::async::Context ctx;
        error_code ec;
        auto m = co_await c->read(ctx.token(), ec);
        EXPECT_FALSE(ec);
        EXPECT_EQ(text(m.data), "pong:hi");
    }));
}

TEST(Connection, EchoesThePeersClose) {
    WsPeer peer;
    struct Case {
        std::string path;
        std::uint16_t code;
        std::string reason, logged;
    };
    const Case cases[] = {
        {"/close/4000", 4000, "bye", "closed close 4000 bye"},
        {"/close", 1005, "", "closed close 1005 "},
    };
    for (const Case& k : cases) {
        ASSERT_TRUE(runCoroutine([&]() -> asio::awaitable<void> {
            auto c = co_await connect(peer.wssUrl(k.path));
            kestrune::async::Context ctx;
            error_code ec;
            co_await c->read(ctx.token(), ec);
            EXPECT_EQ(ec, kestrune::async::Error::peerClosed);
            EXPECT_EQ(c->peerCloseCode(), k.code);
            EXPECT_EQ(c->peerCloseReason(), k.reason);
            EXPECT_TRUE(c->isClosed());
        }));
        EXPECT_TRUE(peer.process->waitFor(k.logged)) << k.path;
    }
}

TEST(Connection, ReadLimitWholeAndInFragments) {
    WsPeer peer;
    struct Case {
        std::string path;
        bool ok;
    };
    const Case cases[] = {
        {"/send/2052", true}, {"/send/2052/5", true}, {"/send/2053", false}, {"/send/2053/7", false},
        {"/send/70000", false},
    };
    for (const Case& k : cases) {
        ASSERT_TRUE(runCoroutine([&]() -> asio::awaitable<void> {
            auto c = co_await connect(peer.wssUrl(k.path));
            c->setReadLimit(2052);
            kestrune::async::Context ctx;
            error_code ec;
            auto m = co_await c->read(ctx.token(), ec);
            if (k.ok) {
                EXPECT_FALSE(ec) << k.path;
                EXPECT_EQ(m.data.size(), 2052u);
            } else {
                EXPECT_EQ(ec, kestrune::async::Error::messageTooBig) << k.path;
                EXPECT_TRUE(c->isClosed());
            }
        }));
        if (!k.ok) {
            EXPECT_TRUE(peer.process->waitFor("closed send 1009 read limited at 2053 bytes")) << k.path;
        }
    }
}

TEST(Connection, StoppedReadClosesWithoutCloseFrame) {
    WsPeer peer;
    ASSERT_TRUE(runCoroutine([&]() -> asio::awaitable<void> {
        auto c = co_await connect(peer.wssUrl("/silent"));
        kestrune::async::Context root;
        kestrune::async::Deadline limit(co_await asio::this_coro::executor, root.token(), 200ms);
        error_code ec;
        co_await c->read(limit.token(), ec);
        EXPECT_EQ(ec, kestrune::async::Error::cancelled);
        EXPECT_TRUE(c->isClosed());
        // A finished operation is not touched by a later stop.
        auto d = co_await connect(peer.wssUrl("/echo"));
        kestrune::async::Context op;
        const std::string hi = "hi";
        co_await d->write(op.token(), ws::MessageType::text, std::as_bytes(std::span(hi)), ec);
        op.cancel();
        EXPECT_FALSE(d->isClosed());
    }));
    // 1006: the peer saw the connection end with no close frame.
    EXPECT_TRUE(peer.process->waitFor("closed silent 1006"));
}

TEST(Connection, ProtocolViolationsCloseWith1002AndTheReason) {
    WsPeer peer;
    const std::pair<const char*, const char*> cases[] = {
        {"rsv", "received header with unexpected rsv bits set: true:false:false"},
        {"rsv23", "received header with unexpected rsv bits set: false:true:true"},
        {"opcode3", "received unknown opcode opcode(3)"},
        {"opcode11", "received unknown opcode opcode(11)"},
        {"bigping", "received control frame payload with invalid length: 126"},
        {"fragping", "received fragmented control frame"},
        {"close1", "received invalid close payload: "},
        {"close1005", "received invalid close payload: "},
        {"cont", "received continuation frame without text or binary frame"},
        {"newdata", "received new data message without finishing the previous message"},
        {"masked", "received masked frame from server"},
    };
    for (const auto& entry : cases) {
        // Plain names: Clang 14 cannot capture a structured binding in a lambda.
        const std::string name = entry.first, reason = entry.second;
        ASSERT_TRUE(runCoroutine([&]() -> asio::awaitable<void> {
            auto c = co_await connect(peer.rawUrl(name));
            kestrune::async::Context ctx;
            error_code ec;
            co_await c->read(ctx.token(), ec);
            EXPECT_EQ(ec, kestrune::async::Error::protocol) << name;
            EXPECT_TRUE(c->isClosed());
        }));
        auto line = peer.process->waitFor(std::string("close ") + name + " ");
        ASSERT_TRUE(line) << name;
        EXPECT_TRUE(line->starts_with(std::string("close ") + name + " 1002 " + reason)) << *line;
    }
}

TEST(Connection, BytesBehindTheReplyAndFragmentsAroundAPing) {
    WsPeer peer;
    ASSERT_TRUE(runCoroutine([&]() -> asio::awaitable<void> {
        kestrune::async::Context ctx;
        error_code ec;
        auto c = co_await connect(peer.rawUrl("leftover"));
        auto m = co_await c->read(ctx.token(), ec);
        EXPECT_FALSE(ec);
        EXPECT_EQ(text(m.data), "early");
        EXPECT_EQ(m.type, ws::MessageType::text);

        auto f = co_await connect(peer.rawUrl("fragmented"));
        m = co_await f->read(ctx.token(), ec);
        EXPECT_FALSE(ec);
        EXPECT_EQ(text(m.data), "abcdef");
    }));
    auto pong = peer.process->waitFor("frame fragmented ");
    ASSERT_TRUE(pong);
    EXPECT_NE(pong->find("op=10"), std::string::npos) << *pong;
    EXPECT_NE(pong->find("len=1"), std::string::npos) << *pong;
}

TEST(Connection, FramesGoOutMaskedWholeWithFreshKeys) {
    WsPeer peer;
    ASSERT_TRUE(runCoroutine([&]() -> asio::awaitable<void> {
        auto c = co_await connect(peer.rawUrl("inspect"));
        kestrune::async::Context ctx;
        error_code ec;
        const std::string hello = "hello";
        std::vector<std::byte> big(3000, std::byte{1});
        co_await c->write(ctx.token(), ws::MessageType::text, std::as_bytes(std::span(hello)), ec);
        co_await c->write(ctx.token(), ws::MessageType::binary, big, ec);
        co_await c->write(ctx.token(), ws::MessageType::binary, big, ec);
        EXPECT_FALSE(ec);
        co_await sleep(100ms);
    }));
    const std::regex form(R"(frame inspect fin=1 rsv=0 op=(\d+) masked=1 len=(\d+) key=([0-9a-f]{8}))");
    std::set<std::string> keys;
    const std::pair<std::string, std::string> want[] = {{"1", "5"}, {"2", "3000"}, {"2", "3000"}};
    for (const auto& [op, len] : want) {
        auto line = peer.process->waitFor("frame inspect ");
        ASSERT_TRUE(line);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(*line, m, form)) << *line;
        EXPECT_EQ(m[1], op);
        EXPECT_EQ(m[2], len);
        keys.insert(m[3]);
    }
    EXPECT_EQ(keys.size(), 3u);
}

TEST(Connection, CloseWithStatusWaitsForThePeer) {
    WsPeer peer;
    ASSERT_TRUE(runCoroutine([&]() -> asio::awaitable<void> {
        auto c = co_await connect(peer.wssUrl("/echo"));
        const auto start = std::chrono::steady_clock::now();
        co_await c->close(1007, "failed to unmarshal JSON");
        EXPECT_TRUE(c->isClosed());
        EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);  // the peer answered; no 5 s wait
    }));
    EXPECT_TRUE(peer.process->waitFor("closed echo 1007 failed to unmarshal JSON"));
}

TEST(Connection, WaitingWriterFailsAloneAndAHalfSentFrameClosesTheConnection) {
    WsPeer peer;
    ASSERT_TRUE(runCoroutine([&]() -> asio::awaitable<void> {
        auto c = co_await connect(peer.rawUrl("stall"));
        auto ex = co_await asio::this_coro::executor;
        kestrune::async::Context root;
        kestrune::async::Context bigWriter(root.token());
        error_code bigEc;
        bool bigDone = false;
        // Far more than the socket buffers hold: it stays half sent.
        auto big = std::make_shared<std::vector<std::byte>>(64 << 20, std::byte{2});
        asio::co_spawn(
            ex,
            [&, big]() -> asio::awaitable<void> {
                co_await c->write(bigWriter.token(), ws::MessageType::binary, *big, bigEc);
                bigDone = true;
            },
            asio::detached);
        co_await sleep(300ms);
        EXPECT_FALSE(bigDone);

        kestrune::async::Deadline small(ex, root.token(), 200ms);
        const std::string hi = "hi";
        error_code smallEc;
        co_await c->write(small.token(), ws::MessageType::text, std::as_bytes(std::span(hi)), smallEc);
        EXPECT_EQ(smallEc, kestrune::async::Error::cancelled);
        EXPECT_FALSE(c->isClosed());
        EXPECT_FALSE(bigDone);

        bigWriter.cancel();
        co_await sleep(100ms);
        EXPECT_TRUE(bigDone);
        EXPECT_EQ(bigEc, kestrune::async::Error::cancelled);
        EXPECT_TRUE(c->isClosed());
    }));
}

TEST(Connection, CloseWithStatusEndsEarlyWhenItsTokenStops) {
    WsPeer peer;
    ASSERT_TRUE(runCoroutine([&]() -> asio::awaitable<void> {
        // This peer reports frames but never answers a close.
        auto c = co_await connect(peer.rawUrl("inspect"));
        kestrune::async::Context root;
        kestrune::async::Deadline limit(co_await asio::this_coro::executor, root.token(), 200ms);
        const auto start = std::chrono::steady_clock::now();
        co_await c->close(1007, "failed to unmarshal JSON", limit.token());
        EXPECT_TRUE(c->isClosed());
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    }));
    auto line = peer.process->waitFor("close inspect ");
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, "close inspect 1007 failed to unmarshal JSON");
}

TEST(Connection, FramesQueuedInOneTurnLeaveInOneWriteInTheirOrder) {
    WsPeer peer;
    const std::size_t sizes[] = {2, 125, 126, 3000, 6, 70000, 64};
    CountingStream* counter = nullptr;
    ASSERT_TRUE(runCoroutine([&]() -> asio::awaitable<void> {
        auto c = co_await connectCounting(peer.rawUrl("inspect"), counter);
        auto ex = co_await asio::this_coro::executor;
        kestrune::async::Context ctx;
        int done = 0;
        std::vector<error_code> results(std::size(sizes));
        for (std::size_t i = 0; i < std::size(sizes); ++i) {
            asio::co_spawn(
                ex,
                [&, i]() -> asio::awaitable<void> {
                    std::vector<std::byte> data(sizes[i], std::byte{static_cast<unsigned char>(i)});
                    co_await c->write(ctx.token(), ws::MessageType::binary, data, results[i]);
                    ++done;
                },
                asio::detached);
        }
        while (done < static_cast<int>(std::size(sizes))) co_await sleep(10ms);
        for (const auto& ec : results) EXPECT_FALSE(ec) << ec.message();
        EXPECT_EQ(counter->writes, 1);

        // A lone writer does not wait for company.
        error_code ec;
        const std::string hi = "hi";
        int writes = counter->writes;
        co_await c->write(ctx.token(), ws::MessageType::text, std::as_bytes(std::span(hi)), ec);
        EXPECT_FALSE(ec);
        EXPECT_EQ(counter->writes, ++writes);

        // A writer's ready messages follow its first in the same write;
        // a run stops asking after 32 frames and leaves the rest to the writer.
        ReadyMessages few({"b", "cc", "ddd"});
        co_await c->writeRun(ctx.token(), ws::MessageType::text, std::as_bytes(std::span(hi)), few, ec);
        EXPECT_FALSE(ec);
        EXPECT_EQ(counter->writes, ++writes);
        EXPECT_TRUE(few.left.empty());
        ReadyMessages many(std::vector<std::string>(40, "x"));
        co_await c->writeRun(ctx.token(), ws::MessageType::text, std::as_bytes(std::span(hi)), many, ec);
        EXPECT_FALSE(ec);
        EXPECT_EQ(counter->writes, ++writes);
        EXPECT_EQ(many.left.size(), 40u - 31u);

        // After several writers that waited for company and found none,
        // frames go at once: two writers of one turn now take two writes.
        co_await c->write(ctx.token(), ws::MessageType::text, std::as_bytes(std::span(hi)), ec);
        EXPECT_EQ(counter->writes, ++writes);
        int pairDone = 0;
        for (int i = 0; i < 2; ++i) {
            asio::co_spawn(
                ex,
                [&]() -> asio::awaitable<void> {
                    error_code pairEc;
                    co_await c->write(ctx.token(), ws::MessageType::text, std::as_bytes(std::span(hi)), pairEc);
                    EXPECT_FALSE(pairEc);
                    ++pairDone;
                },
                asio::detached);
        }
        while (pairDone < 2) co_await sleep(10ms);
        writes += 2;
        EXPECT_EQ(counter->writes, writes);
    }));
    std::set<std::string> keys;
    std::vector<std::pair<std::string, std::size_t>> want;
    for (std::size_t n : sizes) want.emplace_back("2", n);
    want.emplace_back("1", 2);
    for (std::size_t n : {2, 1, 2, 3}) want.emplace_back("1", n);
    want.emplace_back("1", 2);
    for (int i = 0; i < 31; ++i) want.emplace_back("1", 1);
    for (const auto& [op, len] : want) {
        auto line = peer.process->waitFor("frame inspect ");
        ASSERT_TRUE(line);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(*line, m, inspectedFrame)) << *line;
        EXPECT_EQ(m[2], op);
        EXPECT_EQ(m[3], std::to_string(len));
        keys.insert(m[4]);
    }
    EXPECT_EQ(keys.size(), want.size());
}

TEST(Connection, AQueuedFrameTakenBackLeavesTheOthersWhole) {
    WsPeer peer;
    ASSERT_TRUE(runCoroutine([&]() -> asio::awaitable<void> {
        // The peer reads nothing for 1.5 s, so the first frame stays half sent.
        auto c = co_await connect(peer.rawUrl("pause"));
        auto ex = co_await asio::this_coro::executor;
        kestrune::async::Context root;
        int done = 0;
        error_code bigEc;
        auto big = std::make_shared<std::vector<std::byte>>(32 << 20, std::byte{3});
        asio::co_spawn(
            ex,
            [&, big]() -> asio::awaitable<void> {
                co_await c->write(root.token(), ws::MessageType::binary, *big, bigEc);
                ++done;
            },
            asio::detached);
        co_await sleep(100ms);

        // Three writers queue behind it in one turn; the middle one's deadline
        // passes while it waits, and its whole run is taken back.
        const std::string texts[] = {"first", "second", "third"};
        kestrune::async::Deadline shortLimit(ex, root.token(), 200ms);
        error_code results[3];
        bool finished[3] = {};
        for (int i = 0; i < 3; ++i) {
            asio::co_spawn(
                ex,
                [&, i]() -> asio::awaitable<void> {
                    const auto message = std::as_bytes(std::span(texts[i]));
                    if (i == 1) {
                        ReadyMessages behind({"second-b"});
                        co_await c->writeRun(shortLimit.token(), ws::MessageType::text, message, behind, results[i]);
                    } else {
                        co_await c->write(root.token(), ws::MessageType::text, message, results[i]);
                    }
                    finished[i] = true;
                    ++done;
                },
                asio::detached);
        }
        co_await sleep(400ms);
        EXPECT_TRUE(finished[1]);
        EXPECT_EQ(results[1], kestrune::async::Error::cancelled);
        EXPECT_FALSE(finished[0]);
        EXPECT_FALSE(finished[2]);
        EXPECT_FALSE(c->isClosed());
        while (done < 4) co_await sleep(20ms);
        EXPECT_FALSE(bigEc) << bigEc.message();
        EXPECT_FALSE(results[0]) << results[0].message();
        EXPECT_FALSE(results[2]) << results[2].message();
    }));
    const std::pair<std::string, std::string> want[] = {{"2", std::to_string(32 << 20)}, {"1", "5"}, {"1", "5"}};
    const std::string payloads[] = {"first", "third"};
    for (std::size_t i = 0; i < std::size(want); ++i) {
        auto line = peer.process->waitFor("frame pause ");
        ASSERT_TRUE(line);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(*line, m, inspectedFrame)) << *line;
        EXPECT_EQ(m[2], want[i].first);
        EXPECT_EQ(m[3], want[i].second);
        if (i > 0) {
            EXPECT_EQ(peer.process->waitFor("payload pause "), "payload pause " + payloads[i - 1]);
        }
    }
    EXPECT_FALSE(peer.process->waitFor("frame pause ", 300ms));
}
