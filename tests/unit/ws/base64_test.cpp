#include <gtest/gtest.h>

#include <string>

#include "ws/base64.hpp"

using namespace kestrune::ws;

// RFC 4648's test vectors, and RFC 6455's example nonce.
TEST(Base64, RfcVectors) {
    struct Case {
        std::string input;
        const char* encoded;
    };
    const Case cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"the sample nonce", "dGhlIHNhbXBsZSBub25jZQ=="},
        {std::string("\xff\xfe\x00\x3f", 4), "//4APw=="},
    };
    for (const Case& c : cases) EXPECT_EQ(base64(std::as_bytes(std::span(c.input))), c.encoded) << c.input;
}
