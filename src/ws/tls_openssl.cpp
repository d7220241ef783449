// The TLS seam over OpenSSL: the system's roots as OpenSSL finds them
// (SSL_CERT_FILE and SSL_CERT_DIR honoured), SNI, and OpenSSL's own name or
// IP address check.
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "ws/cancel.hpp"
#include "ws/tls.hpp"

namespace kestrune::ws {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using boost::system::error_code;

namespace {

class TlsStream : public ByteStream {
public:
    TlsStream(asio::ip::tcp::socket s, std::shared_ptr<ssl::context> ctx)
        : ctx_(std::move(ctx)), tls_(std::move(s), *ctx_) {}

    asio::awaitable<void> handshake(const std::string& host, error_code& ec) {
        SSL* native = tls_.native_handle();
        error_code parseEc;
        (void)asio::ip::make_address(host, parseEc);
        if (parseEc) {
            // A name: send it as SNI and require it in the certificate.
            if (SSL_set_tlsext_host_name(native, host.c_str()) != 1 || SSL_set1_host(native, host.c_str()) != 1) {
                ec = asio::error::invalid_argument;
                co_return;
            }
        } else if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(native), host.c_str()) != 1) {
            ec = asio::error::invalid_argument;
            co_return;
        }
        tls_.set_verify_mode(ssl::verify_peer);
        co_await tls_.async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
    }

    asio::awaitable<std::size_t> readSome(asio::mutable_buffer into, error_code& ec) override {
        co_return co_await tls_.async_read_some(into, asio::redirect_error(asio::use_awaitable, ec));
    }

    asio::awaitable<void> writeAll(std::array<asio::const_buffer, 2> bufs, error_code& ec) override {
        co_await asio::async_write(tls_, bufs, asio::redirect_error(asio::use_awaitable, ec));
    }

    void close() noexcept override {
        error_code ignored;
        tls_.lowest_layer().close(ignored);
    }

private:
    std::shared_ptr<ssl::context> ctx_;
    ssl::stream<asio::ip::tcp::socket> tls_;
};

std::shared_ptr<ssl::context> makeClientContext(error_code& ec) {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    ctx->set_default_verify_paths(ec);
    if (ec) return nullptr;
    ctx->set_verify_mode(ssl::verify_peer, ec);
    if (ec) return nullptr;
    return ctx;
}

}  // namespace

asio::awaitable<std::unique_ptr<ByteStream>> startTls(asio::ip::tcp::socket sock, const std::string& host,
                                                      std::stop_token token, error_code& ec) {
    auto ctx = makeClientContext(ec);
    if (!ctx) co_return nullptr;
    auto tls = std::make_unique<TlsStream>(std::move(sock), std::move(ctx));
    {
        auto guard = onStop(token, [&tls]() noexcept { tls->close(); });
        co_await tls->handshake(host, ec);
    }
    if (ec) co_return nullptr;
    co_return tls;
}

}  // namespace kestrune::ws
