#pragma once
// Reading the link records from JSON. Keys match exactly or, failing that,
// without regard to letter case; unknown keys are skipped whatever their
// value; null leaves a field as it is; a value of the wrong JSON type fails
// the whole read; texts have escapes decoded and malformed UTF-8 replaced by
// U+FFFD. Never throws, whatever the bytes.
#include <string_view>

#include "link/records.hpp"

namespace kestrune::link {

// The start body: only the first JSON value of body is read and what follows
// it is not examined. The caller passes no more than the part of the body
// that counts; a value that does not end within it fails.
bool decodeCreate(std::string_view body, Create& out);

// A Welcome message: exactly one JSON value with only white space after it.
// A top-level null leaves out untouched.
bool decodeWelcome(std::string_view message, Welcome& out);

}  // namespace kestrune::link
