// The program's version and commit, kept in the binary's ELF section
// .kestrune_version, where `readelf -p .kestrune_version kestrune-host` shows
// them; the Windows program carries them in its version resource (windows.rc).
// The program prints no version: its console output is fixed.
#include "kestrune_version.h"

namespace {
[[gnu::used, gnu::section(".kestrune_version")]] const char versionStamp[] = "kestrune-host " KESTRUNE_VERSION_FULL;
}  // namespace
