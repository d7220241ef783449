#include <gtest/gtest.h>

#include <optional>
#include <re2/re2.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "host/detect.hpp"
#include "support/scoped_env.hpp"

namespace fs = std::filesystem;
using namespace kestrune::host;

namespace {

std::optional<std::string> re2Version(const std::string& text) {
    static const RE2 re(R"re((?m)^const BUNDLE_VERSION\s*:?=\s*"([^"]+)")re");
    std::string v;
    if (RE2::PartialMatch(text, re, &v)) return v;
    return std::nullopt;
}

std::vector<std::string> re2Paths(const std::string& text) {
    static const RE2 re(R"re((?i)"path"\s*"([^"]+)")re");
    std::vector<std::string> out;
    re2::StringPiece input(text);
    std::string v;
    while (RE2::FindAndConsume(&input, re, &v)) {
        std::string halved;
        for (std::size_t k = 0; k < v.size(); ++k) {
            halved += v[k];
            if (v[k] == '\\' && k + 1 < v.size() && v[k + 1] == '\\') ++k;
        }
        out.push_back(halved);
    }
    return out;
}

// Random texts built from the pieces the patterns care about.
std::string generated(std::mt19937& rng, const std::vector<std::string>& pieces, int count) {
    std::string s;
    for (int i = 0; i < count; ++i) s += pieces[rng() % pieces.size()];
    return s;
}

void writeFile(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

}  // namespace

TEST(Detect, BundleVersionMatchesLikeRe2) {
    const std::string cases[] = {
        "const BUNDLE_VERSION = \"2.98\"\n",
        "const BUNDLE_VERSION := \"2.98b\"",
        "const BUNDLE_VERSION:=\"a b \"",
        "x\nconst BUNDLE_VERSION =\n\t\"multi\nline\"",
        " const BUNDLE_VERSION = \"indented\"",
        "const  BUNDLE_VERSION = \"two spaces\"",
        "const\tBUNDLE_VERSION = \"tab\"",
        "const BUNDLE_VERSION = \"\"",
        "const BUNDLE_VERSION: String = \"typed\"",
        "const BUNDLE_VERSION : = \"colon apart\"",
        "const BUNDLE_VERSION = \"first\"\nconst BUNDLE_VERSION = \"second\"",
        "const BUNDLE_VERSION = \"\"\nconst BUNDLE_VERSION = \"after empty\"",
        "\r\nconst BUNDLE_VERSION = \"after CR LF\"",
        "const BUNDLE_VERSION = \"unterminated",
        "const BUNDLE_VERSION \v= \"vertical tab is no space\"",
        "var const BUNDLE_VERSION = \"not at line start\"",
    };
    for (const std::string& c : cases) EXPECT_EQ(findBundleVersion(c), re2Version(c)) << c;
    EXPECT_EQ(findBundleVersion(cases[2]), "a b ");
    EXPECT_EQ(findBundleVersion(cases[10]), "first");

    std::mt19937 rng(4242);
    const std::vector<std::string> pieces = {"const BUNDLE_VERSION", "const ", "BUNDLE_VERSION", " ", "\t", "\n",
                                             "\r", "\f", ":", "=", ":=", "\"", "1.0", "x", "\"v\"", "#"};
    int found = 0;
    for (int i = 0; i < 100000; ++i) {
        // Half the texts open with the declaration, so that near misses are common.
        const std::string s = (i % 2 ? "" : "const BUNDLE_VERSION") + generated(rng, pieces, 1 + static_cast<int>(rng() % 8));
        const auto want = re2Version(s);
        found += want.has_value();
        ASSERT_EQ(findBundleVersion(s), want) << s;
    }
    EXPECT_GT(found, 500);
}

TEST(Detect, LibraryPathsMatchLikeRe2) {
    const std::string cases[] = {
        "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"C:\\\\Program Files (x86)\\\\Steam\"\n",
        "\"PATH\" \"/a\" \"Path\"\n\"/b\" \"pAtH\"\"\"\"path\" \"/c\"",
        "\"path\"\"\\\\\\\\server\\\\share\\\\\"",
        "\"path\" \"unterminated",
        "\"paths\" \"no\"",
    };
    for (const std::string& c : cases) EXPECT_EQ(findLibraryPaths(c), re2Paths(c)) << c;
    EXPECT_EQ(findLibraryPaths(cases[0]), std::vector<std::string>{"C:\\Program Files (x86)\\Steam"});
    EXPECT_EQ(findLibraryPaths(cases[2]), std::vector<std::string>{"\\\\server\\share\\"});

    std::mt19937 rng(99);
    const std::vector<std::string> pieces = {"\"path\"", "\"PaTh\"", "\"", " ", "\n", "\t", "\\\\", "\\", "/x", "p"};
    for (int i = 0; i < 100000; ++i) {
        const std::string s = generated(rng, pieces, 1 + static_cast<int>(rng() % 10));
        ASSERT_EQ(findLibraryPaths(s), re2Paths(s)) << s;
    }
}

TEST(Detect, RegistryOutputAndPaths) {
    EXPECT_EQ(registryRoot("\r\nHKEY_CURRENT_USER\\Software\\Valve\\Steam\r\n    SteamPath    REG_SZ    "
                           "c:/program files (x86)/steam\r\n\r\n"),
              "c:/program files (x86)/steam");
    EXPECT_EQ(registryRoot("REG_SZ REG_SZ x"), "REG_SZ x");
    EXPECT_EQ(registryRoot("SteamPath REG_SZ  \r\n"), "");
    EXPECT_EQ(registryRoot("SteamPath REG_DWORD 1"), std::nullopt);

    struct Case {
        std::initializer_list<std::string_view> parts;
        char sep;
        std::string want;
    };
    const Case cases[] = {
        {{"/home/u", "Library/Application Support/Steam"}, '/', "/home/u/Library/Application Support/Steam"},
        {{"", "Library/Application Support/Steam"}, '/', "Library/Application Support/Steam"},
        {{"/a//b/./c/", "..", "d"}, '/', "/a/b/d"},
        {{"/..", "x"}, '/', "/x"},
        {{"..", "x"}, '/', "../x"},
        {{"", ""}, '/', ""},
        {{"c:/program files (x86)/steam", "steamapps", "common"}, '\\', "c:\\program files (x86)\\steam\\steamapps\\common"},
        {{"D:\\Games\\\\Steam\\", "steamapps"}, '\\', "D:\\Games\\Steam\\steamapps"},
        {{"C:\\..\\Steam"}, '\\', "C:\\Steam"},
    };
    for (const Case& c : cases) EXPECT_EQ(joinPath(c.parts, c.sep), c.want) << c.want;
}

// detect() on folder trees: HOME, the ProgramFiles variables and a fake
// reg.exe on PATH stand for the Steam installations.
class DetectTree : public ::testing::Test {
protected:
    void SetUp() override {
        root = fs::temp_directory_path() / ("detect-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        fs::create_directories(root / "bin");
        fs::create_directories(root / "work");
        env.emplace(std::initializer_list<std::pair<std::string, std::optional<std::string>>>{
            {"HOME", (root / "home").string()},
            {"ProgramFiles(x86)", (root / "pf86").string()},
            {"ProgramFiles", ""},
            {"PATH", (root / "bin").string() + ":/usr/bin:/bin"}});
        oldCwd = fs::current_path();
        fs::current_path(root / "work");
    }
    void TearDown() override {
        fs::current_path(oldCwd);
        fs::remove_all(root);
        env.reset();
    }
    // A reg.exe that records its arguments and prints the value.
    void fakeReg(const fs::path& dir, const std::string& value, int status = 0) {
        writeFile(dir / "reg.exe", "#!/bin/sh\nprintf '%s|' \"$@\" > '" + (root / "reg-args").string() +
                                       "'\nprintf '\\r\\nHKEY_CURRENT_USER\\\\Software\\\\Valve\\\\Steam\\r\\n"
                                       "    SteamPath    REG_SZ    " + value + "\\r\\n\\r\\n'\nexit " +
                                       std::to_string(status) + "\n");
        fs::permissions(dir / "reg.exe", fs::perms::owner_all);
    }
    void game(const fs::path& steamRoot, const std::string& script) {
        writeFile(steamRoot / "steamapps/common/Kestrune Demo/mods/kestrune_lan/main.gd", script);
    }
    static std::string version(const std::string& v) { return "extends Node\nconst BUNDLE_VERSION := \"" + v + "\"\n"; }

    fs::path root, oldCwd;
    std::optional<kestrune::test::ScopedEnv> env;
};

TEST_F(DetectTree, NothingInstalled) { EXPECT_EQ(detect(), ""); }

TEST_F(DetectTree, RegistryRootAndItsLibrary) {
    fakeReg(root / "bin", "  " + (root / "regsteam").string() + "  ");
    writeFile(root / "regsteam/steamapps/libraryfolders.vdf",
              "\"libraryfolders\" { \"0\" { \"path\" \"" + (root / "lib1").string() + "\" } }");
    game(root / "lib1", version("1.5"));
    EXPECT_EQ(detect(), "1.5");
    std::ifstream args(root / "reg-args");
    std::string got((std::istreambuf_iterator<char>(args)), {});
    EXPECT_EQ(got, "query|HKCU\\Software\\Valve\\Steam|/v|SteamPath|");
}

TEST_F(DetectTree, OrderOfCandidates) {
    // The library listed by pf86 comes after every fixed root's own folders.
    writeFile(root / "pf86/Steam/steamapps/libraryfolders.vdf", "\"path\" \"" + (root / "libA").string() + "\"");
    game(root / "libA", version("3.0"));
    fakeReg(root / "bin", (root / "regsteam").string());
    // The macOS bundle folder under the registry root.
    writeFile(root / "regsteam/steamapps/common/Kestrune Demo/Kestrune.app/Contents/MacOS/mods/kestrune_lan/main.gd",
              version("4.0"));
    // A main.gd without a matching line does not end the search.
    game(root / "home/Library/Application Support/Steam", "const BUNDLE_VERSION: String = \"typed\"\n");
    EXPECT_EQ(detect(), "4.0");
    // A library's own libraryfolders.vdf is not read.
    writeFile(root / "libA/steamapps/libraryfolders.vdf", "\"path\" \"" + (root / "libB").string() + "\"");
    fs::remove_all(root / "regsteam");
    fs::remove_all(root / "libA/steamapps/common");
    game(root / "libB", version("5.0"));
    EXPECT_EQ(detect(), "");
}

TEST_F(DetectTree, RegExeOnlyInTheWorkingFolderIsNeverRun) {
    fakeReg(root / "work", (root / "regsteam").string());
    game(root / "regsteam", version("9.9"));
    {
        const kestrune::test::ScopedEnv path{{"PATH", "/usr/bin:/bin"}};
        EXPECT_EQ(detect(), "");
    }
    EXPECT_FALSE(fs::exists(root / "reg-args"));
    // An empty PATH entry means the working folder to a shell: still not used.
    const kestrune::test::ScopedEnv path{{"PATH", ":/usr/bin:."}};
    EXPECT_EQ(detect(), "");
    EXPECT_FALSE(fs::exists(root / "reg-args"));
}

TEST_F(DetectTree, FailingRegistryQueryAddsNothing) {
    fakeReg(root / "bin", (root / "regsteam").string(), 1);
    game(root / "regsteam", version("9.9"));
    EXPECT_EQ(detect(), "");
    EXPECT_TRUE(fs::exists(root / "reg-args"));
}
