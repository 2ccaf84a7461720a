// Beast's HTTP parser and read operations. GCC 12 takes the parser's empty
// boost::optional returns for uninitialised values (-Wmaybe-uninitialized, a
// false positive); the warning is silenced for these headers only.
#pragma once

#include <cstddef>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#pragma GCC diagnostic pop

namespace ostrelan {

// Beast reads no more than its buffer's free room (512 bytes at least): a
// buffer that keeps room for a whole TLS record's plaintext keeps body frames
// whole instead of cutting each record into dozens.
inline constexpr std::size_t kTlsReadRoom = 17 * 1024;

}  // namespace ostrelan
