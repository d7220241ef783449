#pragma once
// Base64 with the standard alphabet and padding (RFC 4648), as the
// WebSocket handshake writes its key and accept value.
#include <cstddef>
#include <span>
#include <string>

namespace kestrune::ws {

std::string base64(std::span<const std::byte> data);

}  // namespace kestrune::ws
