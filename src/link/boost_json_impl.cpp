// Boost.JSON compiled from its sources, where no built library of it exists
// (the Windows cross build).
#include <boost/json/src.hpp>
