// Boost.JSON and Boost.URL compiled from their header-only form, once, so
// every toolchain (libc++ included) builds them the same way.
#include <boost/json/src.hpp>
#include <boost/url/src.hpp>
