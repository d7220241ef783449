// Asio's OpenSSL layer compiled once, beside the rest of Asio.
#include <boost/asio/ssl/impl/src.hpp>
