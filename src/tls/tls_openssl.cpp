// The TLS seam over OpenSSL: the system's roots as OpenSSL finds them
// (SSL_CERT_FILE and SSL_CERT_DIR honoured), SNI, and OpenSSL's own name or
// IP address check.
//
// OpenSSL reads and writes the non-blocking socket itself, through a small
// BIO of ours (send with MSG_NOSIGNAL, so a reset peer raises no SIGPIPE).
// Each call is tried at once and the socket is waited on only when OpenSSL
// asks for it, so a read or write that can finish now costs one system call
// and no trip through the event loop. A read that would find nothing is not
// made: after a short one, the stream waits for the socket first.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <memory>

#include "async/cancel.hpp"
#include "tls/tls.hpp"

namespace kestrune::tls {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// What the socket BIO knows: the descriptor, whether its last read emptied
// the socket, and why its last socket call failed.
struct SocketBio {
    int fd = -1;
    // The last read returned less than it asked for, or nothing: a read
    // made now would most likely find nothing either.
    bool drained = false;
    // errno taken right in the callback: OpenSSL may call functions that
    // change errno before it returns.
    int lastErrno = 0;
};

SocketBio& socketOf(BIO* b) { return *static_cast<SocketBio*>(BIO_get_data(b)); }

bool retryable(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINTR; }

int bioWrite(BIO* b, const char* data, int size) {
    BIO_clear_retry_flags(b);
    SocketBio& s = socketOf(b);
    const ssize_t n = ::send(s.fd, data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
    if (n < 0) s.lastErrno = errno;
    if (n < 0 && retryable(s.lastErrno)) BIO_set_retry_write(b);
    return static_cast<int>(n);
}

int bioRead(BIO* b, char* into, int size) {
    BIO_clear_retry_flags(b);
    SocketBio& s = socketOf(b);
    const ssize_t n = ::recv(s.fd, into, static_cast<std::size_t>(size), 0);
    if (n < 0) s.lastErrno = errno;
    s.drained = n < size;
    if (n < 0 && retryable(s.lastErrno)) BIO_set_retry_read(b);
    return static_cast<int>(n);
}

long bioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int bioCreate(BIO* b) {
    BIO_set_init(b, 1);
    return 1;
}

const BIO_METHOD* socketMethod() {
    static BIO_METHOD* const method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kestrune socket");
        if (m != nullptr) {
            BIO_meth_set_write(m, bioWrite);
            BIO_meth_set_read(m, bioRead);
            BIO_meth_set_ctrl(m, bioCtrl);
            BIO_meth_set_create(m, bioCreate);
        }
        return m;
    }();
    return method;
}

struct CtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
    void operator()(SSL* s) const { SSL_free(s); }
};

// Why an OpenSSL call failed, from its SSL_get_error value.
error_code failure(int err, int savedErrno) {
    if (err == SSL_ERROR_ZERO_RETURN) return asio::error::eof;  // the peer's close_notify
    const unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    if (err == SSL_ERROR_SYSCALL && savedErrno != 0) return {savedErrno, boost::system::system_category()};
    if (code == 0 || ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        return asio::ssl::error::stream_truncated;  // the TCP stream ended without a close_notify
    }
    return {static_cast<int>(code), asio::error::get_ssl_category()};
}

// One certificate name as RFC 2253 writes it.
std::string nameText(const X509_NAME* name) {
    BIO* out = BIO_new(BIO_s_mem());
    if (out == nullptr) return {};
    X509_NAME_print_ex(out, name, 0, XN_FLAG_RFC2253);
    char* data = nullptr;
    const long size = BIO_get_mem_data(out, &data);
    std::string text(data, size > 0 ? static_cast<std::size_t>(size) : 0);
    BIO_free(out);
    return text;
}

// OpenSSL's own chain and name check, timed, with the chain it built
// (or got as far as) kept in the facts.
int verifyAndRecord(X509_STORE_CTX* store, void* arg) {
    auto& facts = *static_cast<async::TlsFacts*>(arg);
    const auto start = std::chrono::steady_clock::now();
    const int ok = X509_verify_cert(store);
    facts.verifyTime = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    facts.verified = ok == 1;
    facts.fetched = false;
    if (const STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(store)) {
        facts.certificatesSent = sk_X509_num(sent);
    }
    facts.chain.clear();
    if (const STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(store)) {
        for (int i = 0; i < sk_X509_num(chain); ++i) {
            const X509* cert = sk_X509_value(chain, i);
            facts.chain.push_back({nameText(X509_get_subject_name(cert)), nameText(X509_get_issuer_name(cert))});
        }
    }
    return ok;
}

// A session ticket (TLS 1.3 NewSessionTicket, or TLS 1.2's in the
// handshake): counted, never kept.
int countTicket(SSL* ssl, SSL_SESSION*) {
    if (auto* facts = static_cast<async::TlsFacts*>(SSL_get_app_data(ssl))) ++facts->sessionTickets;
    return 0;
}

// "TLSv1.3" as "TLS1.3".
std::string protocolName(const SSL* ssl) {
    std::string v = SSL_get_version(ssl);
    if (v.starts_with("TLSv")) v.erase(3, 1);
    return v;
}

class TlsStream : public async::ByteStream {
public:
    TlsStream(tcp::socket s, std::unique_ptr<SSL_CTX, CtxFree> ctx, std::shared_ptr<async::TlsFacts> facts)
        : ctx_(std::move(ctx)), sock_(std::move(s)), facts_(std::move(facts)) {
        if (facts_) {
            facts_->backend = "openssl";
            SSL_CTX_set_cert_verify_callback(ctx_.get(), verifyAndRecord, facts_.get());
            SSL_CTX_set_session_cache_mode(ctx_.get(), SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
            SSL_CTX_sess_set_new_cb(ctx_.get(), countTicket);
        }
    }

    asio::awaitable<void> handshake(const std::string& host, error_code& ec) {
        sock_.non_blocking(true, ec);
        if (ec) co_return;
        ssl_.reset(SSL_new(ctx_.get()));
        BIO* bio = socketMethod() != nullptr ? BIO_new(socketMethod()) : nullptr;
        if (!ssl_ || bio == nullptr) {
            BIO_free(bio);
            ec = asio::error::no_memory;
            co_return;
        }
        bio_.fd = sock_.native_handle();
        BIO_set_data(bio, &bio_);
        SSL_set_bio(ssl_.get(), bio, bio);
        SSL* native = ssl_.get();
        error_code parseEc;
        (void)asio::ip::make_address(host, parseEc);
        if (parseEc) {
            // A name: send it as SNI and require it in the certificate, where
            // a wildcard stands for a whole label or nothing (f*.example.com
            // is refused, as the platforms' own clients refuse it).
            SSL_set_hostflags(native, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            if (SSL_set_tlsext_host_name(native, host.c_str()) != 1 || SSL_set1_host(native, host.c_str()) != 1) {
                ec = asio::error::invalid_argument;
                co_return;
            }
        } else if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(native), host.c_str()) != 1) {
            ec = asio::error::invalid_argument;
            co_return;
        }
        SSL_set_verify(native, SSL_VERIFY_PEER, nullptr);
        if (facts_) SSL_set_app_data(native, facts_.get());
        co_await retry([this] { return SSL_connect(ssl_.get()); }, ec);
        if (facts_ && !ec) {
            facts_->protocol = protocolName(native);
            facts_->cipher = SSL_get_cipher_name(native);
        }
    }

    asio::awaitable<std::size_t> readSome(asio::mutable_buffer into, error_code& ec) override {
        std::size_t got = 0;
        if (bio_.drained && SSL_has_pending(ssl_.get()) == 0 && !closed_) {
            // Everything that had arrived is read: wait, rather than make a
            // read that finds nothing. The wait re-arms the socket, so bytes
            // that came meanwhile still end it at once.
            co_await sock_.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return 0;
        }
        co_await retry(
            [&] { return SSL_read_ex(ssl_.get(), into.data(), std::min<std::size_t>(into.size(), INT_MAX), &got); },
            ec);
        co_return ec ? 0 : got;
    }

    asio::awaitable<void> writeAll(std::array<asio::const_buffer, 2> bufs, error_code& ec) override {
        for (const asio::const_buffer& b : bufs) {
            // Without partial writes, a call succeeds once all of b has gone.
            std::size_t written = 0;
            if (b.size() > 0) co_await retry([&] { return SSL_write_ex(ssl_.get(), b.data(), b.size(), &written); }, ec);
            if (ec) co_return;
        }
    }

    void close() noexcept override {
        closed_ = true;
        error_code ignored;
        sock_.close(ignored);
    }

private:
    // Calls op until it succeeds, waiting on the socket for what OpenSSL
    // asks between calls. After close() nothing touches the descriptor,
    // whose number the system may already have given to another socket.
    template <typename Op>
    asio::awaitable<void> retry(Op op, error_code& ec) {
        ec = {};
        for (;;) {
            if (closed_) {
                ec = asio::error::operation_aborted;
                co_return;
            }
            ERR_clear_error();
            bio_.lastErrno = 0;
            const int r = op();
            if (r > 0) co_return;
            const int savedErrno = bio_.lastErrno;
            const int err = SSL_get_error(ssl_.get(), r);
            if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
                ec = failure(err, savedErrno);
                co_return;
            }
            co_await sock_.async_wait(err == SSL_ERROR_WANT_READ ? tcp::socket::wait_read : tcp::socket::wait_write,
                                      asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
        }
    }

    std::unique_ptr<SSL_CTX, CtxFree> ctx_;
    tcp::socket sock_;
    SocketBio bio_;  // outlives ssl_, whose BIO points here
    std::shared_ptr<async::TlsFacts> facts_;  // outlives ssl_ and ctx_, whose callbacks point here
    std::unique_ptr<SSL, SslFree> ssl_;
    bool closed_ = false;
};

std::unique_ptr<SSL_CTX, CtxFree> makeClientContext(error_code& ec) {
    std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_client_method()));
    // The TLS 1.2 floor is set here, not left to the system's openssl.cnf
    // (Debian's says the same, another system's may not).
    if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
        ec = failure(SSL_ERROR_SSL, 0);
        return nullptr;
    }
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    // A TLS 1.2 renegotiation is refused, as the SChannel side refuses it:
    // the lobby never needs one.
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION);
    // Several records that arrived together are taken in one read.
    SSL_CTX_set_read_ahead(ctx.get(), 1);
    SSL_CTX_set_mode(ctx.get(), SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    return ctx;
}

}  // namespace

asio::awaitable<std::unique_ptr<async::ByteStream>> startTls(tcp::socket sock, const std::string& host,
                                                      std::stop_token token, error_code& ec,
                                                      std::shared_ptr<async::TlsFacts> facts) {
    auto ctx = makeClientContext(ec);
    if (!ctx) co_return nullptr;
    auto tls = std::make_unique<TlsStream>(std::move(sock), std::move(ctx), std::move(facts));
    {
        auto guard = async::onStop(token, [&tls]() noexcept { tls->close(); });
        co_await tls->handshake(host, ec);
    }
    if (ec) co_return nullptr;
    co_return tls;
}

}  // namespace kestrune::tls
