// The framing a parser holds back inside a chunked body, without sockets:
// what the scan finds in the bytes Beast leaves unconsumed, the limits, and
// that those bytes are what Beast's own parser leaves when it asks for more.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/string_body.hpp>

#include "http/beast_parser.h"
#include "http/chunk_framing.h"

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
      {"a lone CR", "\r", {1, false, 0}},
      {"the previous chunk's CRLF, then part of a line", "\r\n5;e=xx", {6, false, 0}},
      {"a last-chunk line", "0\r\n", {1, true, 0}},
      {"a last-chunk line and part of a trailer", "\r\n0;x=1\r\nX-A: b\r\nX-", {5, true, 10}},
      {"a trailer's last CR", "0\r\nX-A: b\r\n\r", {1, true, 9}},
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
  constexpr std::size_t kTrailerLimit = 100;
  const std::string at_line_limit(kChunkLineLimit, 'e');
  const boost::system::error_code ok;
  const LimitCase cases[] = {
      {"a line at the limit", at_line_limit, ok},
      {"a line one past it", at_line_limit + "e", ChunkFramingError::line_too_long},
      {"the previous chunk's CRLF does not count", "\r\n" + at_line_limit, ok},
      {"a whole last-chunk line over the limit", "0;" + at_line_limit + "\r\n", ChunkFramingError::line_too_long},
      {"a trailer at the limit", "0\r\n" + std::string(kTrailerLimit, 't'), ok},
      {"a trailer one past it", "\r\n0\r\n" + std::string(kTrailerLimit + 1, 't'),
       ChunkFramingError::trailer_too_long},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(check_pending_framing(c.pending, kTrailerLimit), c.expected);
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

}  // namespace
}  // namespace ostrelan
