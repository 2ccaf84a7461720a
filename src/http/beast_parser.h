// Beast's HTTP parser and read operations. GCC 12 takes the parser's empty
// boost::optional returns for uninitialised values (-Wmaybe-uninitialized, a
// false positive); the warning is silenced for these headers only.
#pragma once

#include <cstddef>
#include <string_view>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#pragma GCC diagnostic pop

#include "http/field_limits.h"

namespace ostrelan {

// Beast reads no more than its buffer's free room (512 bytes at least): a
// buffer that keeps room for a whole TLS record's plaintext keeps body frames
// whole instead of cutting each record into dozens.
inline constexpr std::size_t kTlsReadRoom = 17 * 1024;

// Beast's parser, except that a field its fields cannot hold (which they
// would throw for, from inside a read) ends the read with `header_limit`,
// like any other head too large to take in. Trailers go through here too.
template <bool isRequest, class Body>
class BoundedParser : public boost::beast::http::parser<isRequest, Body> {
 private:
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view name_string,
                     boost::beast::string_view value, boost::beast::error_code& ec) override {
    if (!fits_in_fields(std::string_view(name_string.data(), name_string.size()),
                        std::string_view(value.data(), value.size()))) {
      ec = boost::beast::http::error::header_limit;
      return;
    }
    this->get().insert(name, name_string, value);
  }
};

template <class Body>
using BoundedRequestParser = BoundedParser<true, Body>;
template <class Body>
using BoundedResponseParser = BoundedParser<false, Body>;

}  // namespace ostrelan
