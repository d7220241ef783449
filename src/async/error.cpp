#include "async/error.hpp"

#include <string>

namespace kestrune::async {
namespace {

class Category : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "websocket"; }
    std::string message(int ev) const override {
        switch (static_cast<Error>(ev)) {
            case Error::cancelled: return "operation cancelled";
            case Error::closed: return "connection closed";
            case Error::closing: return "connection closing";
            case Error::peerClosed: return "peer closed the connection";
            case Error::protocol: return "protocol violation";
            case Error::messageTooBig: return "message over the read limit";
            case Error::badUrl: return "unusable URL";
            case Error::handshake: return "handshake reply not acceptable";
            case Error::badStatus: return "handshake refused";
            case Error::proxy: return "no tunnel through the proxy";
            case Error::random: return "secure random source failed";
            case Error::tls: return "TLS failure";
            case Error::certificate: return "server certificate refused";
            case Error::proxyRefused: return "proxy refused the tunnel";
        }
        return "unknown websocket error";
    }
};

}  // namespace

const boost::system::error_category& errorCategory() {
    static const Category category;
    return category;
}

}  // namespace kestrune::async
