// Boost.JSON's compiled part, built here once instead of linking the library.
#include <boost/json/src.hpp>
