// Boost.URL is used header-only; its definitions are compiled here, once for every library above.
#include <boost/url/src.hpp>
