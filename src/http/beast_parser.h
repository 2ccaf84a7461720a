// Beast's HTTP parser and read operations. GCC 12 takes the parser's empty
// boost::optional returns for uninitialised values (-Wmaybe-uninitialized, a
// false positive); the warning is silenced for these headers only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#pragma GCC diagnostic pop
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/system/error_code.hpp>

#include "http/chunk_framing.h"
#include "http/field_limits.h"

namespace ostrelan {

// Beast reads no more than its buffer's free room (512 bytes at least): a
// buffer that keeps room for a whole TLS record's plaintext keeps body frames
// whole instead of cutting each record into dozens.
inline constexpr std::size_t kTlsReadRoom = 17 * 1024;

// Beast's parser, except that a field its fields cannot hold (which they
// would throw for, from inside a read) ends the read with `header_limit`,
// like any other head too large to take in. Trailers go through here too.
// Parsed through put_bounded, a chunked body's framing is held to the bounds
// of http/chunk_framing.h; the gate's reads, which Beast drives, bound it by
// their buffer's size instead.
template <bool isRequest, class Body>
class BoundedParser : public boost::beast::http::parser<isRequest, Body> {
 public:
  // One parse of what `buffer` holds, as Beast's reads do it, except that
  // chunk framing past its bounds fails the parse: framing the parser holds
  // back when it asks for more, and every chunk-size line and trailer section
  // it completes, however many reads brought it.
  boost::system::error_code put_bounded(boost::beast::flat_buffer& buffer) {
    const auto data = buffer.cdata();
    window_ = std::string_view(static_cast<const char*>(data.data()), data.size());
    boost::system::error_code ec;
    buffer.consume(this->put(data, ec));
    window_ = {};
    if (ec == boost::beast::http::error::need_more && this->chunked()) {
      const auto pending = buffer.cdata();
      if (auto past = check_pending_framing(std::string_view(static_cast<const char*>(pending.data()), pending.size())))
        return past;
    }
    return ec;
  }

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

  void on_chunk_header_impl(std::uint64_t size, boost::beast::string_view extensions,
                            boost::beast::error_code& ec) override {
    ec = {};
    if (window_.data() == nullptr) return;
    ec = check_chunk_header(window_, std::string_view(extensions.data(), extensions.size()), size == 0);
  }

  std::string_view window_;  // the bytes of the put_bounded parse under way
};

template <class Body>
using BoundedRequestParser = BoundedParser<true, Body>;
template <class Body>
using BoundedResponseParser = BoundedParser<false, Body>;

}  // namespace ostrelan
