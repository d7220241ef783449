#pragma once
// Reading the installed mod bundle's version once at start-up: next to the
// executable, then in the Steam client's folders and libraries. Never fails
// and never prints; the worst result is the empty text.
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::host {

std::string detect();

// What detect found and where, for the self-check.
struct DetectReport {
    std::string version;     // what detect returns
    std::string folder;      // the game folder whose main.gd gave it; empty when none did
    bool besideExecutable = false;  // that folder is the executable's own
    bool registryRan = false;       // reg.exe was found and exited normally
    bool registryTimedOut = false;  // reg.exe outlasted its time limit and was ended
    int registryExit = -1;
    std::string steamPath;          // the root that reg.exe's output named, if any
    unsigned registryCodePage = 0;  // set when reg.exe's output was not UTF-8 ...
    std::string registryRaw;        // ... with the bytes it wrote, when some did not read in it
    std::size_t foldersTried = 0;
};
DetectReport detectReport();

// The pieces of detect, each exactly as the detection rules give it.

// The first BUNDLE_VERSION value: the leftmost match of
// (?m)^const BUNDLE_VERSION\s*:?=\s*"([^"]+)".
std::optional<std::string> findBundleVersion(std::string_view text);

// Every non-overlapping match of (?i)"path"\s*"([^"]+)", in order, its
// doubled backslashes halved.
std::vector<std::string> findLibraryPaths(std::string_view vdf);

// The root that reg.exe's output names: the text after the first "REG_SZ",
// trimmed; nullopt without one.
std::optional<std::string> registryRoot(std::string_view output);

// Joins the non-empty parts with sep and cleans the result: forward slashes
// become sep, repeated separators collapse, "." and ".." resolve.
std::string joinPath(std::initializer_list<std::string_view> parts, char sep);

}  // namespace kestrune::host
