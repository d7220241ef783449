// libFuzzer target for everything in link that reads outside input: the start
// body, the Welcome message, Clean on what they produce, and relay frames.
// Build: clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -Isrc \
//   fuzz/link_fuzz.cpp src/link/*.cpp -lboost_json -o link_fuzz
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "link/frame.hpp"
#include "link/json_read.hpp"
#include "link/json_write.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    kestrune::link::Create c;
    if (kestrune::link::decodeCreate(text.substr(0, 1024), c)) {
        c.Clean();
        (void)kestrune::link::encodeCreate(c);
    }
    kestrune::link::Welcome w;
    if (kestrune::link::decodeWelcome(text, w)) {
        kestrune::link::JsonWriter out;
        kestrune::link::writeRoom(out, w.room);
        (void)std::move(out).finish();
    }
    (void)kestrune::link::Parse(std::as_bytes(std::span(data, size)));
    return 0;
}
