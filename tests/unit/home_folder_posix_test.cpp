// A path under the home folder is shown from "~", and only a whole folder of
// it counts.
#include <gtest/gtest.h>

#include <string>

#include "platform/platform.hpp"
#include "support/scoped_env.hpp"

namespace {

TEST(WithoutHomeFolder, WholeFoldersOnly) {
    struct Case {
        const char* home;
        const char* path;
        const char* shown;
    };
    const Case cases[] = {
        {"/home/joan", "/home/joan/.steam/steam", "~/.steam/steam"},
        {"/home/joan/", "/home/joan/.steam", "~/.steam"},
        {"/home/joan", "/home/joan", "~"},
        {"/home/jo", "/home/joan/.steam", "/home/joan/.steam"},
        {"/home/joan", "/srv/home/joan/x", "/srv/home/joan/x"},
        {"/home/joan", "/home/Joan/x", "/home/Joan/x"},  // Linux's names are case-sensitive
        {"/", "/usr/games/x", "/usr/games/x"},
        {"", "/home/joan/x", "/home/joan/x"},
    };
    for (const Case& c : cases) {
        kestrune::test::ScopedEnv env({{"HOME", *c.home ? std::optional<std::string>(c.home) : std::nullopt}});
        EXPECT_EQ(kestrune::platform::withoutHomeFolder(c.path), c.shown) << c.home << " " << c.path;
    }
}

}  // namespace
