// The bounds on a chunked body's framing: a chunk-size line with its
// extensions, and the trailer section. Beast's parser keeps each whole in the
// read buffer before it parses any of it, so a peer that never ends one would
// grow the buffer without end, and one that sends it whole in one read is
// parsed at once. Both are measured, whatever the read sizes: the framing a
// parse leaves unconsumed when it asks for more, and every line and section
// the parser completes. No I/O here.
#pragma once

#include <cstddef>
#include <string_view>
#include <system_error>

#include <boost/system/error_code.hpp>

namespace ostrelan {

// A chunk-size line with its extensions, without its CRLF. Real peers send
// a few hex digits and rarely an extension at all.
inline constexpr std::size_t kChunkLineLimit = 4 * 1024;
// A trailer section's field lines, without the empty line that ends them.
inline constexpr std::size_t kTrailerLimit = 64 * 1024;

enum class ChunkFramingError {
  line_too_long = 1,  // a chunk-size line longer than kChunkLineLimit
  trailer_too_long,   // a trailer section longer than kTrailerLimit
};

const boost::system::error_category& chunk_framing_category();

inline boost::system::error_code make_error_code(ChunkFramingError e) {
  return {static_cast<int>(e), chunk_framing_category()};
}

// The framing in `pending`: the bytes a parser left unconsumed when it asked
// for more inside a chunked body. They begin where the parser stands: an
// unfinished chunk-size line (after the CRLF that ends the previous chunk's
// data, which Beast reads with the next line), or a whole last-chunk line and
// the trailer section so far. A CR at the very end may be the first half of a
// line end, so it is not counted yet.
struct PendingFraming {
  std::size_t line = 0;        // bytes of the chunk-size line, without its CRLF
  bool line_done = false;      // its CRLF is there: what follows is the trailer section
  std::size_t trailer = 0;     // bytes of the trailer section so far
};

PendingFraming scan_pending_framing(std::string_view pending);

// line_too_long or trailer_too_long when `pending` (as above) already holds
// more than the limits allow; no error while it may still end within them.
boost::system::error_code check_pending_framing(std::string_view pending);

// A chunk-size line the parser has just completed: `extensions` is the view
// it hands to its chunk-header callback, which ends right before the line's
// CRLF, and `window` the bytes of the parse that found it. The line runs back
// from there over its hex digits. For the last chunk (`last`), the parser has
// found the whole trailer section behind the line, in `window` too.
boost::system::error_code check_chunk_header(std::string_view window, std::string_view extensions, bool last);

}  // namespace ostrelan

template <>
struct boost::system::is_error_code_enum<ostrelan::ChunkFramingError> : std::true_type {};
