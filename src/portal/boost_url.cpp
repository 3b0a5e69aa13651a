// Boost.URL compiled into the executable from its own sources, the way the library offers for
// header-only use, so that the portal's query decoding adds no shared library to every start.
// The library's sources are not held to this project's warnings.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#pragma GCC diagnostic ignored "-Wshadow"
#pragma GCC diagnostic ignored "-Wold-style-cast"
#pragma GCC diagnostic ignored "-Woverloaded-virtual"
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
#pragma GCC diagnostic ignored "-Wextra"
#include <boost/url/src.hpp>
#pragma GCC diagnostic pop
