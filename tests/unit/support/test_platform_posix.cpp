#include "support/test_platform.hpp"

namespace kestrune::test {

std::string wineVersion() { return {}; }

}  // namespace kestrune::test
