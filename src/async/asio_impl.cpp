// Asio and Beast compiled once for the whole program: they cost about twenty
// seconds per translation unit, so no other source instantiates them.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
