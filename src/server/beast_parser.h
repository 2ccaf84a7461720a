// Beast's HTTP parser and read operations. GCC 12 takes the parser's empty
// boost::optional returns for uninitialised values (-Wmaybe-uninitialized, a
// false positive); the warning is silenced for these headers only.
#pragma once

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#pragma GCC diagnostic pop
