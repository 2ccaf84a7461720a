// A strict HTTP/1.1 request reader of the fuzz targets' own, sharing nothing
// with the proxy's parser: the tunnel target's upstream reads every byte it
// receives with it, and the agent's side splits what it sends with it, so
// that the two ends of the proxy are judged by one reading that is not the
// proxy's. Request line, field lines, Content-Length and chunked bodies with
// extensions and trailers; CRLF only, no obs-fold, no whitespace before a
// colon, no leading empty lines. No I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "response_stream.h"  // Parse

namespace ostrelan::fuzz {

struct StrictHead {
  std::string_view method;
  std::string_view target;
  int minor = 1;                                                      // HTTP/1.<minor>
  std::vector<std::pair<std::string_view, std::string_view>> fields;  // trimmed values, views into the bytes
  std::size_t size = 0;                                               // the head with its blank line

  std::vector<std::string_view> values(std::string_view name) const;
};

struct StrictHeadParse {
  Parse parse = Parse::Short;
  StrictHead head;
  std::string why;
};

// One request head at the start of `bytes`. `limit`: a head not ended within
// this many bytes is Bad.
StrictHeadParse parse_strict_head(std::string_view bytes, std::size_t limit = 1024 * 1024);

struct StrictBody {
  Parse parse = Parse::Short;
  std::string why;
  std::size_t size = 0;                      // bytes of the body with its framing, once Done
  std::string data;                          // the body's data, chunks joined
  std::size_t longest_line = 0;              // the longest chunk-size line seen, extensions included, CRLF not
  std::size_t trailer = 0;                   // bytes of the trailer section, its field lines with their CRLFs
  std::uint64_t pending = 0;                 // while Short inside a chunk's data: that chunk's size
  std::string_view tail;                     // the data of the chunk it stopped in (Short, or Bad for want of its CRLF)
  std::vector<std::string_view> size_texts;  // each chunk-size as written (hex digits only)
};

// A chunked body at the start of `bytes`: 1*HEXDIG sizes (at most 16 digits),
// extensions as ";" name ["=" token / quoted-string] with optional
// whitespace around, data followed by CRLF, a last chunk, trailer field lines
// and the blank line.
StrictBody parse_strict_chunked(std::string_view bytes);

// A Content-Length value: 1*DIGIT, at most 15 digits. `canonical`: no leading
// zero either (what a sender that writes its own lengths sends).
bool strict_length(std::string_view value, bool canonical, std::uint64_t& length);

// The framing of a request the proxy wrote towards an upstream: exactly one
// Host, at most one length field (a canonical Content-Length, or
// "Transfer-Encoding: chunked" alone), never both.
struct ForwardedFraming {
  std::string why;  // empty when the head is one the proxy may write
  bool chunked = false;
  std::uint64_t length = 0;
};
ForwardedFraming forwarded_framing(const StrictHead& head);

}  // namespace ostrelan::fuzz
