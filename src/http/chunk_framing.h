// How much of a chunked body's framing a parser is holding back. Beast's
// parser asks for more input, again and again, until a chunk-size line (with
// its extensions) or the trailer section is whole, and keeps every byte of it
// in the read buffer meanwhile: a peer that never ends one would grow the
// buffer without end. No I/O here: the readers of both legs ask after each
// parse that wanted more.
#pragma once

#include <cstddef>
#include <string_view>
#include <system_error>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/system/error_code.hpp>

namespace ostrelan {

// A chunk-size line with its extensions, without its CRLF. Real peers send
// a few hex digits and rarely an extension at all.
inline constexpr std::size_t kChunkLineLimit = 4 * 1024;

enum class ChunkFramingError {
  line_too_long = 1,  // a chunk-size line longer than kChunkLineLimit
  trailer_too_long,   // a trailer section longer than its reader's limit
};

const boost::system::error_category& chunk_framing_category();

inline boost::system::error_code make_error_code(ChunkFramingError e) {
  return {static_cast<int>(e), chunk_framing_category()};
}

// The framing in `pending`: the bytes a parser left unconsumed when it asked
// for more inside a chunked body. They begin where the parser stands: an
// unfinished chunk-size line (after the CRLF that ends the previous chunk's
// data, which Beast reads with the next line), or a whole last-chunk line and
// the trailer section so far.
struct PendingFraming {
  std::size_t line = 0;        // bytes of the chunk-size line, without its CRLF
  bool line_done = false;      // its CRLF is there: what follows is the trailer section
  std::size_t trailer = 0;     // bytes of the trailer section so far
};

PendingFraming scan_pending_framing(std::string_view pending);

// line_too_long or trailer_too_long when `pending` (as above) already holds
// more than the limits allow; no error while it may still end within them.
boost::system::error_code check_pending_framing(std::string_view pending, std::size_t trailer_limit);

// One parse of what `buffer` holds, as Beast's reads do it, except that
// framing the parser holds back fails the parse once past the limits above.
template <bool isRequest>
boost::system::error_code put_bounded(boost::beast::http::basic_parser<isRequest>& parser,
                                      boost::beast::flat_buffer& buffer, std::size_t trailer_limit) {
  boost::system::error_code ec;
  buffer.consume(parser.put(buffer.data(), ec));
  if (ec == boost::beast::http::error::need_more && parser.chunked()) {
    const auto pending = buffer.cdata();
    if (auto past = check_pending_framing(
            std::string_view(static_cast<const char*>(pending.data()), pending.size()), trailer_limit))
      return past;
  }
  return ec;
}

}  // namespace ostrelan

template <>
struct boost::system::is_error_code_enum<ostrelan::ChunkFramingError> : std::true_type {};
