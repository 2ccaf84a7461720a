// The framing a parser holds back inside a chunked body, without sockets:
// what the scan finds in the bytes Beast leaves unconsumed, the limits, and
// that those bytes are what Beast's own parser leaves when it asks for more.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>
#include <string_view>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/string_body.hpp>

#include "http/beast_parser.h"
#include "http/chunk_framing.h"
#include "support/chunked_bodies.h"

namespace ostrelan {
namespace {

namespace http = boost::beast::http;

struct ScanCase {
  const char* what;
  std::string pending;
  PendingFraming expected;
};

TEST(ChunkFraming, ScanFindsTheUnfinishedLineOrTrailer) {
  const ScanCase cases[] = {
      {"nothing yet", "", {0, false, 0}},
      {"part of a line", "5;e=", {4, false, 0}},
      {"a lone CR, which may begin the line end", "\r", {0, false, 0}},
      {"part of a line and a CR", "5;e=\r", {4, false, 0}},
      {"the previous chunk's CRLF, then part of a line", "\r\n5;e=xx", {6, false, 0}},
      {"a last-chunk line", "0\r\n", {1, true, 0}},
      {"a last-chunk line and part of a trailer", "\r\n0;x=1\r\nX-A: b\r\nX-", {5, true, 10}},
      {"a trailer and the empty line's CR", "0\r\nX-A: b\r\n\r", {1, true, 8}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = scan_pending_framing(c.pending);
    EXPECT_EQ(got.line, c.expected.line);
    EXPECT_EQ(got.line_done, c.expected.line_done);
    EXPECT_EQ(got.trailer, c.expected.trailer);
  }
}

struct LimitCase {
  const char* what;
  std::string pending;
  boost::system::error_code expected;
};

TEST(ChunkFraming, LimitsArePassedOnlyBeyondTheirSize) {
  const std::string at_line_limit(kChunkLineLimit, 'e');
  const boost::system::error_code ok;
  const LimitCase cases[] = {
      {"a line at the limit", at_line_limit, ok},
      {"a line at the limit and the CR of its end", at_line_limit + "\r", ok},
      {"a line one past it", at_line_limit + "e", ChunkFramingError::line_too_long},
      {"the previous chunk's CRLF does not count", "\r\n" + at_line_limit, ok},
      {"a whole last-chunk line over the limit", "0;" + at_line_limit + "\r\n", ChunkFramingError::line_too_long},
      {"a trailer at the limit", "0\r\n" + std::string(kTrailerLimit, 't'), ok},
      {"a trailer at the limit and the empty line's CR", "0\r\n" + std::string(kTrailerLimit, 't') + "\r", ok},
      {"a trailer one past it", "\r\n0\r\n" + std::string(kTrailerLimit + 1, 't'),
       ChunkFramingError::trailer_too_long},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(check_pending_framing(c.pending), c.expected);
  }
  EXPECT_EQ(make_error_code(ChunkFramingError::line_too_long).message(), "chunk-size line too long");
  EXPECT_EQ(make_error_code(ChunkFramingError::trailer_too_long).message(), "trailer section too long");
}

// Feeds `body` after a chunked request head to Beast's parser, one put after
// another as a reader does; what is left when the parser wants more.
std::string left_when_beast_wants_more(std::string_view body) {
  BoundedRequestParser<http::string_body> parser;
  std::string wire = "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  wire += body;
  std::string_view rest = wire;
  for (;;) {
    boost::system::error_code ec;
    const auto used = parser.put(boost::asio::buffer(rest.data(), rest.size()), ec);
    rest.remove_prefix(used);
    if (ec == http::error::need_more) return std::string(rest);
    if (ec || parser.is_done()) return "stopped: " + ec.message();
  }
}

TEST(ChunkFraming, TheScanReadsWhatBeastLeavesUnconsumed) {
  const auto mid_line = left_when_beast_wants_more("5\r\nhello\r\n5;e=xx");
  EXPECT_EQ(mid_line, "\r\n5;e=xx");
  EXPECT_EQ(scan_pending_framing(mid_line).line, 6u);

  const auto first_line = left_when_beast_wants_more("5;e=xx");
  EXPECT_EQ(first_line, "5;e=xx");
  EXPECT_EQ(scan_pending_framing(first_line).line, 6u);

  const auto in_trailer = left_when_beast_wants_more("5\r\nhello\r\n0\r\nX-A: b\r\n");
  EXPECT_EQ(in_trailer, "\r\n0\r\nX-A: b\r\n");
  const auto framing = scan_pending_framing(in_trailer);
  EXPECT_TRUE(framing.line_done);
  EXPECT_EQ(framing.trailer, 8u);

  EXPECT_EQ(left_when_beast_wants_more("5\r\nhello\r\n0\r\nX-A: b\r\n\r\n"), "stopped: Success");
}

// Feeds `wire` to a bounded parser as a reader does: `piece` bytes at a
// time (all at once for 0) appended to the read buffer, each parsed at once.
// The parse's first error; none once the message is done.
template <bool isRequest>
boost::system::error_code feed(std::string_view wire, std::size_t piece) {
  BoundedParser<isRequest, http::string_body> parser;
  parser.body_limit(boost::none);
  boost::beast::flat_buffer buffer;
  while (!wire.empty()) {
    const std::size_t n = piece == 0 ? wire.size() : std::min(piece, wire.size());
    const auto room = buffer.prepare(n);
    std::memcpy(room.data(), wire.data(), n);
    buffer.commit(n);
    wire.remove_prefix(n);
    while (buffer.size() > 0) {
      const auto ec = parser.put_bounded(buffer);
      if (ec == http::error::need_more) break;
      if (ec) return ec;
      if (parser.is_done()) return {};
    }
  }
  return http::error::need_more;
}

struct BoundCase {
  const char* what;
  std::string body;  // a chunked body, after the head
  boost::system::error_code expected;
};

std::string hex_line_of(std::size_t size) { return std::string(size - 1, '0') + "5\r\nhello\r\n0\r\n\r\n"; }

std::vector<BoundCase> bound_cases() {
  const boost::system::error_code ok;
  const boost::system::error_code line = ChunkFramingError::line_too_long;
  const boost::system::error_code trailer = ChunkFramingError::trailer_too_long;
  return {
      {"a line at the limit", test::chunked_with_line(kChunkLineLimit), ok},
      {"a line one past it", test::chunked_with_line(kChunkLineLimit + 1), line},
      {"hex digits alone at the limit", hex_line_of(kChunkLineLimit), ok},
      {"hex digits alone one past it", hex_line_of(kChunkLineLimit + 1), line},
      {"a second chunk's line one past it", "3\r\nabc\r\n" + test::chunked_with_line(kChunkLineLimit + 1), line},
      {"a last-chunk line one past it", "0;" + std::string(kChunkLineLimit - 1, 'e') + "\r\n\r\n", line},
      {"an empty trailer", "0\r\n\r\n", ok},
      {"one trailer field at the limit", test::chunked_with_trailer(kTrailerLimit, kTrailerLimit), ok},
      {"one trailer field one past it", test::chunked_with_trailer(kTrailerLimit + 1, kTrailerLimit + 1), trailer},
      {"many trailer fields at the limit", test::chunked_with_trailer(kTrailerLimit), ok},
      {"many trailer fields one past it", test::chunked_with_trailer(kTrailerLimit + 1), trailer},
  };
}

// Every bound holds however the bytes arrive: whole in one read, or split
// anywhere, on the agent's leg (requests) and the upstream's (responses).
TEST(ChunkFraming, EveryLineAndTrailerIsMeasuredWhateverTheReadSizes) {
  const std::string request_head = "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string response_head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (const auto& c : bound_cases()) {
    for (const std::size_t piece : {0, 1, 7, 1000, 4095, 4097, 65537}) {
      SCOPED_TRACE(std::string(c.what) + ", pieces of " + std::to_string(piece));
      EXPECT_EQ(feed<true>(request_head + c.body, piece), c.expected);
      EXPECT_EQ(feed<false>(response_head + c.body, piece), c.expected);
    }
  }
}

}  // namespace
}  // namespace ostrelan
