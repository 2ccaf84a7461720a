/*
 * Tests head_refusal against a table of request heads. Each head is first parsed by Beast's
 * request_parser. head_refusal then gets the parsed header and the parser's chunked flag, and
 * returns either nothing, meaning the head is served, or a status with a reason. The cases cover
 * Transfer-Encoding lists (empty elements, parameters, quoted strings, order, repeats, HTTP/1.0)
 * and Host lines (several lines, lists, bytes above ASCII). When both framing and Host are bad,
 * the framing answer is expected. Each test takes its name from the case's what text.
 */
#include "tunnel/head_refusal.h"

#include <cctype>
#include <string>

#include <gtest/gtest.h>

#include <boost/beast/http/empty_body.hpp>

#include "http/beast_parser.h"

namespace ostrelan {
namespace {

namespace http = boost::beast::http;

// One head and its expected answer. When status is null, head_refusal must return nothing and
// reason is not compared.
struct RefusalCase {
  const char* what;
  std::string_view head;  // a whole request head, as the agent sends it
  const char* status;     // null: served
  const char* reason = "";
};

// The heads go through Beast's parser first, as the tunnel's do: only what it
// takes reaches the check.
const RefusalCase kCases[] = {
    {"no coding", "POST / HTTP/1.1\r\nHost: h.example\r\nContent-Length: 5\r\n\r\n", nullptr},
    {"chunked", "POST / HTTP/1.1\r\nHost: h.example\r\nTransfer-Encoding: chunked\r\n\r\n", nullptr},
    {"chunked in capitals", "POST / HTTP/1.1\r\nTransfer-Encoding: CHUNKED\r\n\r\n", nullptr},
    {"chunked with empty elements", "POST / HTTP/1.1\r\nTransfer-Encoding: , chunked\r\n\r\n", nullptr},
    {"gzip, chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", "501 Not Implemented",
     "unsupported Transfer-Encoding"},
    {"gzip then chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n",
     "501 Not Implemented", "unsupported Transfer-Encoding"},
    {"an unknown coding", "POST / HTTP/1.1\r\nTransfer-Encoding: x-mine , chunked\r\n\r\n", "501 Not Implemented",
     "unsupported Transfer-Encoding"},
    {"a coding with a parameter, then chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip;level=1, chunked\r\n\r\n",
     "501 Not Implemented", "unsupported Transfer-Encoding"},
    {"parameters with white space and a quoted string",
     "POST / HTTP/1.1\r\nTransfer-Encoding: x-a ; p = 1 ; q=\"a;b\\\"c\" , chunked\r\n\r\n", "501 Not Implemented",
     "unsupported Transfer-Encoding"},
    {"a parameter without a value", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip;level, chunked\r\n\r\n",
     "400 Bad Request", "bad Transfer-Encoding"},
    {"an unterminated quoted string", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip;p=\"a, chunked\r\n\r\n",
     "400 Bad Request", "bad Transfer-Encoding"},
    {"chunked with a parameter", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked;p=1\r\n\r\n", "400 Bad Request",
     "bad Transfer-Encoding"},
    {"gzip alone", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", "400 Bad Request", "bad Transfer-Encoding"},
    {"gzip with a parameter alone", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip;level=1\r\n\r\n", "400 Bad Request",
     "bad Transfer-Encoding"},
    {"identity alone", "POST / HTTP/1.1\r\nTransfer-Encoding: identity\r\n\r\n", "400 Bad Request",
     "bad Transfer-Encoding"},
    {"chunked, gzip", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", "400 Bad Request",
     "bad Transfer-Encoding"},
    {"chunked twice", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked, chunked\r\n\r\n", "400 Bad Request",
     "bad Transfer-Encoding"},
    {"chunked in HTTP/1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", "400 Bad Request",
     "bad Transfer-Encoding"},
    {"one Host", "GET / HTTP/1.1\r\nHost: [2001:db8::5]:8443\r\n\r\n", nullptr},
    {"an empty Host", "GET / HTTP/1.1\r\nHost:\r\n\r\n", nullptr},
    {"two Host lines", "GET / HTTP/1.1\r\nHost: h.example\r\nHost: h.example\r\n\r\n", "400 Bad Request",
     "more than one Host"},
    {"a Host list", "GET / HTTP/1.1\r\nHost: h.example, evil.example\r\n\r\n", "400 Bad Request", "bad Host"},
    {"a Host above ASCII", "GET / HTTP/1.1\r\nHost: h.ex\xc3\xa4mple\r\n\r\n", "400 Bad Request", "bad Host"},
    // The framing is answered first: it decides whether anything after the head can be read.
    {"both", "POST / HTTP/1.1\r\nHost: a, b\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", "501 Not Implemented",
     "unsupported Transfer-Encoding"},
};

// One test is instantiated for each entry of kCases.
class HeadRefusalTest : public testing::TestWithParam<RefusalCase> {};

TEST_P(HeadRefusalTest, AnswersWhatTheTunnelWillNotServe) {
  const auto& c = GetParam();
  // An empty_body parser is enough because only the head is checked. A head that announces a body
  // stops with need_more after its header, which the check below accepts.
  http::request_parser<http::empty_body> parser;
  boost::beast::error_code ec;
  // The whole head is fed in one call.
  parser.put(boost::asio::buffer(c.head.data(), c.head.size()), ec);
  ASSERT_TRUE(!ec || ec == http::error::need_more) << ec.message();
  // Only complete heads reach head_refusal.
  ASSERT_TRUE(parser.is_header_done());
  // The chunked flag comes from the parser, not from the raw header text, so head_refusal works
  // from what Beast made of the framing.
  const auto got = head_refusal(parser.get().base(), parser.chunked());
  if (!c.status) {
    // Only evaluated when the check fails, that is when got holds a refusal, and then it shows the
    // status that came back.
    EXPECT_FALSE(got.has_value()) << got->status;
    return;
  }
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->status, c.status);
  EXPECT_EQ(got->reason, c.reason);
}
// gtest allows only letters, digits and underscores in test names. Every other character becomes
// '_', so "gzip, chunked" becomes "gzip__chunked".
INSTANTIATE_TEST_SUITE_P(Heads, HeadRefusalTest, testing::ValuesIn(kCases),
                         [](const auto& info) {
                           std::string name;
                           for (const char* p = info.param.what; *p; ++p)
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return name;
                         });

}  // namespace
}  // namespace ostrelan
