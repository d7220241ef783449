// The host assistant's entry point. Start-up and shutdown are not built yet:
// for now the program only reports the lobby it was built against.
#include <cstdio>

#include "host/build_config.hpp"

int main() {
    std::printf("kestrune-host: built against %.*s; publishing is not available in this build yet.\n",
                static_cast<int>(kestrune::host::lobbyURL.size()), kestrune::host::lobbyURL.data());
    return 0;
}
