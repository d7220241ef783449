#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <vector>

#include "control/http_server.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;
using namespace kestrune::control;

namespace {

// ENFILE, the system's file table full (Winsock has no code of its own for it).
error_code systemFileTableFull() {
    return boost::system::errc::make_error_code(boost::system::errc::too_many_files_open_in_system);
}

}  // namespace

// The file tables running full (ours or the system's) and a lack of buffer
// space are passing states: the server pauses and accepts again. Only a
// listener that is gone ends serving.
TEST(HttpServer, TemporaryAcceptFailuresAreRetried) {
    asio::io_context io;
    tcp::acceptor listener(io, {asio::ip::address_v4::loopback(), 0});
    std::vector<error_code> faults = {asio::error::no_descriptors, systemFileTableFull(), asio::error::no_buffer_space};
    kestrune::control::HttpServer server(listener, {
        .handler = [](const kestrune::control::HttpRequest& r) -> asio::awaitable<kestrune::control::HttpReply> {
            co_return HttpReply{200, {}, "served " + std::string(r.target)};
        },
        .headerTooLarge = [] { return HttpReply{431, {}, ""}; },
        .bodyLimit = 16,
        .accept = [&](tcp::acceptor& l, error_code& ec) -> asio::awaitable<tcp::socket> {
            if (!faults.empty()) {
                ec = faults.back();
                faults.pop_back();
                co_return tcp::socket(l.get_executor());
            }
            co_return co_await l.async_accept(asio::redirect_error(asio::use_awaitable, ec));
        },
    });
    bool serving = true;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        co_await server.serve();
        serving = false;
    }, asio::detached);

    std::string reply;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        tcp::socket client(io);
        co_await client.async_connect(listener.local_endpoint(), asio::use_awaitable);
        co_await asio::async_write(client, asio::buffer(std::string("GET /x HTTP/1.1\r\nHost: h\r\n\r\n")),
                                   asio::use_awaitable);
        error_code ec;
        co_await asio::async_read_until(client, asio::dynamic_buffer(reply), "served /x",
                                        asio::redirect_error(asio::use_awaitable, ec));
    }, asio::detached);
    for (int i = 0; i < 500 && reply.find("served /x") == std::string::npos; ++i) io.run_for(10ms);
    EXPECT_NE(reply.find("served /x"), std::string::npos);
    EXPECT_TRUE(faults.empty());
    EXPECT_TRUE(serving);

    error_code ignored;
    listener.close(ignored);
    for (int i = 0; i < 100 && serving; ++i) io.run_for(10ms);
    EXPECT_FALSE(serving);
}

TEST(HttpServer, AcceptErrorsThatArePassing) {
    const std::pair<error_code, bool> cases[] = {
        {asio::error::no_descriptors, true},  // EMFILE, WSAEMFILE
        {systemFileTableFull(), true},
        {asio::error::no_buffer_space, true},  // ENOBUFS, WSAENOBUFS
        {asio::error::no_memory, true},
        {asio::error::connection_aborted, true},
        {asio::error::bad_descriptor, false},
        {asio::error::operation_aborted, false},
        {asio::error::invalid_argument, false},
    };
    for (const auto& [ec, passing] : cases) EXPECT_EQ(kestrune::control::temporaryAcceptError(ec), passing) << ec.message();
}
