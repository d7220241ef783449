// The client handshake's steps over a real loopback socket, with the stubbed SSPI.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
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
namespace tls = kestrune::tls;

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
        {"a step that takes one record and leaves the rest", {record('E', "extensions") + server}, {"ES", "S"}, "hf", ""},
        {"a refused flight: its alert goes to the server", {record('A', "")}, {"A"}, "ha", "A", true},
        {"a finished context without confidentiality: refused before its last token", {record('W', "null cipher")},
         {"W"}, "h", "", true},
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
                tls::schannel::SocketStepIo io(s.client, in);
                co_await tls::schannel::negotiate(sspi, cred, ctx, haveContext, L"lobby.test", in, io, ec);
                done = true;
                s.client.close();
            },
            asio::detached);
        s.io.run_for(5s);
        EXPECT_TRUE(done) << c.name;
        EXPECT_EQ(ec, c.fails ? make_error_code(async::Error::tls) : error_code()) << c.name << ": " << ec.message();
        EXPECT_TRUE(haveContext) << c.name;
        EXPECT_EQ(model.handshakeInputs, c.handshakeInputs) << c.name;
        EXPECT_EQ(describe(in.data(), in.size()), c.left) << c.name;
        const Written w = decodeClient(s.peerReadsAll());
        EXPECT_FALSE(w.broken) << c.name;
        EXPECT_EQ(w.tokens, c.tokens) << c.name;
        EXPECT_EQ(model.unfreed, 0) << c.name;
    }
}

// The credentials by Windows build: the structure the build knows, and
// TLS 1.3 only where it is more than an experiment.
TEST(SchannelHandshake, CredentialsByWindowsBuild) {
    struct Case {
        unsigned long build;
        bool schCredentials;
        bool tls13;
    };
    const Case cases[] = {
        {0, false, false},          // unknown
        {17134, false, false},      // Windows 10 1803
        {17763, true, false},       // 1809
        {19045, true, false},       // 22H2
        {20348, true, true},        // Windows Server 2022
        {22000, true, true},        // Windows 11
        {26100, true, true},
    };
    for (const Case& c : cases) {
        const tls::schannel::CredentialChoice choice = tls::schannel::credentialChoice(c.build);
        EXPECT_EQ(choice.schCredentials, c.schCredentials) << c.build;
        EXPECT_EQ(choice.tls13, c.tls13) << c.build;
    }
}

// The floor after the handshake, for every protocol Microsoft documents in
// SECPKG_ATTR_CONNECTION_INFO, and for what it does not document.
TEST(SchannelHandshake, OnlyTheClientSideOfTls12AndTls13Passes) {
    struct Case {
        DWORD protocol;
        const char* name;
        bool allowed;
    };
    const Case cases[] = {
        {SP_PROT_TLS1_3_CLIENT, "TLS1.3", true},
        {SP_PROT_TLS1_2_CLIENT, "TLS1.2", true},
        {SP_PROT_TLS1_1_CLIENT, "TLS1.1", false},
        {SP_PROT_TLS1_0_CLIENT, "TLS1.0", false},
        {SP_PROT_SSL3_CLIENT, "SSL3", false},
        {SP_PROT_SSL2_CLIENT, "SSL2", false},
        {SP_PROT_DTLS1_2_CLIENT, "DTLS1.2", false},
        {SP_PROT_DTLS1_0_CLIENT, "DTLS1.0", false},
        {SP_PROT_TLS1_3_SERVER, "TLS1.3-server", false},
        {SP_PROT_TLS1_2_SERVER, "TLS1.2-server", false},
        {SP_PROT_TLS1_1_SERVER, "TLS1.1-server", false},
        {SP_PROT_TLS1_0_SERVER, "TLS1.0-server", false},
        {SP_PROT_SSL3_SERVER, "SSL3-server", false},
        {SP_PROT_SSL2_SERVER, "SSL2-server", false},
        {SP_PROT_DTLS1_2_SERVER, "DTLS1.2-server", false},
        {SP_PROT_DTLS1_0_SERVER, "DTLS1.0-server", false},
        {0, "protocol-0", false},                   // the query failed
        {SP_PROT_TLS1_2, "protocol-3072", false},   // two sides at once
        {SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_1_CLIENT, "protocol-2560", false},
        {0x00800000, "protocol-8388608", false},    // a later protocol we do not know
    };
    for (const Case& c : cases) {
        const tls::schannel::NegotiatedProtocol p = tls::schannel::negotiatedProtocol(c.protocol);
        EXPECT_EQ(p.name, c.name) << c.protocol;
        EXPECT_EQ(p.allowed, c.allowed) << c.name;
    }
}

// The floor reads the protocol through the query: one that cannot be read
// (the query fails) is protocol 0, which does not pass.
TEST(SchannelHandshake, AProtocolThatCannotBeReadDoesNotPassTheFloor) {
    const Sspi sspi = stubSspi();
    CtxtHandle ctx{contextMagic, 0};
    sspi_stub::model = {};
    sspi_stub::model.protocol = SP_PROT_TLS1_2_CLIENT;
    EXPECT_TRUE(tls::schannel::negotiatedProtocol(tls::schannel::connectionInfo(sspi, ctx).dwProtocol).allowed);
    sspi_stub::model.pending = Pending::ticket;  // the query fails now
    const SecPkgContext_ConnectionInfo info = tls::schannel::connectionInfo(sspi, ctx);
    EXPECT_EQ(info.dwProtocol, 0u);
    EXPECT_FALSE(tls::schannel::negotiatedProtocol(info.dwProtocol).allowed);
    sspi_stub::model = {};
}

// SCH_CREDENTIALS where the build knows it; refused, SCHANNEL_CRED with TLS 1.2
// once more; refused again, no credentials.
TEST(SchannelHandshake, RefusedCredentialsFallBackToTls12Once) {
    constexpr DWORD oldProtocols = SP_PROT_SSL2_CLIENT | SP_PROT_SSL3_CLIENT | SP_PROT_TLS1_0_CLIENT | SP_PROT_TLS1_1_CLIENT;
    const std::pair<DWORD, DWORD> current13{SCH_CREDENTIALS_VERSION, oldProtocols};
    const std::pair<DWORD, DWORD> current12{SCH_CREDENTIALS_VERSION, oldProtocols | SP_PROT_TLS1_3_CLIENT};
    const std::pair<DWORD, DWORD> old{SCHANNEL_CRED_VERSION, SP_PROT_TLS1_2_CLIENT};
    struct Case {
        const char* what;
        tls::schannel::CredentialChoice choice;
        bool refuseSch, refuseAll;
        std::vector<std::pair<DWORD, DWORD>> tried;
        bool ok;
    };
    const Case cases[] = {
        {"Windows 11", {true, true}, false, false, {current13}, true},
        {"Windows 10 22H2", {true, false}, false, false, {current12}, true},
        {"SCH_CREDENTIALS refused", {true, false}, true, false, {current12, old}, true},
        {"before 1809", {false, false}, false, false, {old}, true},
        {"both refused", {true, true}, true, true, {current13, old}, false},
    };
    for (const Case& c : cases) {
        sspi_stub::model = {};
        sspi_stub::model.refuseSchCredentials = c.refuseSch;
        sspi_stub::model.refuseAllCredentials = c.refuseAll;
        CredHandle cred{};
        EXPECT_EQ(tls::schannel::acquireCredentials(stubSspi(), c.choice, cred), c.ok) << c.what;
        EXPECT_EQ(sspi_stub::model.credentialsTried, c.tried) << c.what;
    }
}
