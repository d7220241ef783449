// libFuzzer target for the detection patterns and registry output: the input
// stands for a main.gd, a libraryfolders.vdf and reg.exe's output at once.
// Build: clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -Isrc \
//   fuzz/detect_fuzz.cpp src/host/detect.cpp src/link/*.cpp src/platform/posix_*.cpp -lboost_json -o detect_fuzz
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "host/detect.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)kestrune::host::findBundleVersion(text);
    for (const auto& p : kestrune::host::findLibraryPaths(text)) {
        (void)kestrune::host::joinPath({p, "steamapps", "common"}, '\\');
    }
    (void)kestrune::host::registryRoot(text);
    return 0;
}
