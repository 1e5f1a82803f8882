// Boost.URL is used header-only; its definitions are compiled here, once for this library.
#include <boost/url/src.hpp>
