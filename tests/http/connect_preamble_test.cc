// The CONNECT head without sockets: target splitting, port parsing, the
// collecting buffer, framing and encoding refusals, header parsing and the
// authorisation compare.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "http/connect_preamble.h"

namespace ostrelan {
namespace {

// A CONNECT target and the host and port that split_host_port must give for it.
struct SplitCase {
  std::string_view target, host;
  std::uint16_t port;
};
// The port falls back to 443 whenever the text after the colon is missing, out of range, negative
// or not digits, but the host is still kept. A plus sign, leading zeros and port 0 are taken.
// Brackets are stripped only when the closing one is present, an unbracketed "::1" is not split,
// and a zone suffix passes through as it stands.
constexpr SplitCase kSplitCases[] = {
    {"api.example:8443", "api.example", 8443},
    {"api.example", "api.example", 443},
    {"api.example:", "api.example", 443},
    {"api.example:99999", "api.example", 443},
    {"api.example:+80", "api.example", 80},
    {"api.example:0", "api.example", 0},
    {"api.example:-1", "api.example", 443},
    {"api.example:0080", "api.example", 80},
    {"[::1]:8443", "::1", 8443},
    {"[::1]", "::1", 443},
    {"[::1]x", "::1", 443},
    {"[::1]:x", "::1", 443},
    {"::1", "::1", 443},
    {"[::1", "[::1", 443},
    {":443", "", 443},
    {"[fe80::1%25em0]:443", "fe80::1%25em0", 443},
    {"[]:80", "", 80},
};

class SplitHostPort : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitHostPort, Splits) {
  const HostPort hp = split_host_port(GetParam().target);
  EXPECT_EQ(hp.host, GetParam().host);
  EXPECT_EQ(hp.port, GetParam().port);
}
INSTANTIATE_TEST_SUITE_P(Targets, SplitHostPort, ::testing::ValuesIn(kSplitCases));

// The whole range 0 to 65535 is taken, with one optional plus and any number of leading zeros.
TEST(ParsePort, AcceptsDecimalWithOptionalPlus) {
  EXPECT_EQ(*parse_port_u16("0"), 0);
  EXPECT_EQ(*parse_port_u16("65535"), 65535);
  EXPECT_EQ(*parse_port_u16("+443"), 443);
  EXPECT_EQ(*parse_port_u16("000443"), 443);
}

// A lone "+" or "-" counts as invalid_digit, so empty applies only to zero-length input. A leading
// space is invalid. Any value past 65535, however many digits it has, is overflow rather than an
// unparseable number.
TEST(ParsePort, NamesEachKindOfFailure) {
  EXPECT_EQ(parse_port_u16("").error(), PortError::empty);
  EXPECT_EQ(parse_port_u16("+").error(), PortError::invalid_digit);
  EXPECT_EQ(parse_port_u16("-").error(), PortError::invalid_digit);
  EXPECT_EQ(parse_port_u16("-1").error(), PortError::invalid_digit);
  EXPECT_EQ(parse_port_u16("19a3").error(), PortError::invalid_digit);
  EXPECT_EQ(parse_port_u16(" 80").error(), PortError::invalid_digit);
  EXPECT_EQ(parse_port_u16("++1").error(), PortError::invalid_digit);
  EXPECT_EQ(parse_port_u16("65536").error(), PortError::overflow);
  EXPECT_EQ(parse_port_u16("99999999999999999999").error(), PortError::overflow);
}

TEST(StrContainsByte, IsAPlainByteSearch) {
  EXPECT_TRUE(str_contains_byte("fe80::1%25em0", '%'));
  EXPECT_FALSE(str_contains_byte("api.example", '%'));
  // The view's length of 3 is used, so a NUL inside it is found like any other byte.
  EXPECT_TRUE(str_contains_byte(std::string_view("a\0b", 3), '\0'));
  EXPECT_FALSE(str_contains_byte("", ':'));
}

TEST(PreambleBuffer, KeepsTheBytesBehindTheHead) {
  PreambleBuffer buffer;
  EXPECT_EQ(buffer.append("CONNECT a:443 HTTP/1.1\r\n"), PreambleBuffer::State::incomplete);
  // The "\r\n" completes the head. The five bytes after it, including a NUL, are kept as they are
  // for rest().
  EXPECT_EQ(buffer.append(std::string_view("\r\n\x16\x03\x01\xff\0", 7)), PreambleBuffer::State::complete);
  EXPECT_EQ(buffer.head(), "CONNECT a:443 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(buffer.rest(), std::string_view("\x16\x03\x01\xff\0", 5));
}

// The terminator's last byte arrives in a later append, so the search must look back into bytes
// already buffered.
TEST(PreambleBuffer, FindsATerminatorSplitAcrossReads) {
  PreambleBuffer buffer;
  EXPECT_EQ(buffer.append("CONNECT a\r\n\r"), PreambleBuffer::State::incomplete);
  EXPECT_EQ(buffer.append("\n"), PreambleBuffer::State::complete);
  EXPECT_TRUE(buffer.rest().empty());
}

// Reads of 512 bytes: a head that completes within the buffer that passes the
// limit is still taken; one without a terminator is refused at that read.
TEST(PreambleBuffer, LimitIsCheckedOnlyWithoutATerminator) {
  // The request line, the "X-Pad: " prefix and the final "\r\n\r\n" come to 35 bytes, so the
  // padding brings the total to exactly 8500.
  std::string big = "CONNECT a:443 HTTP/1.1\r\nX-Pad: " + std::string(8500 - 35, 'p');
  big += "\r\n\r\n";
  ASSERT_EQ(big.size(), 8500u);
  PreambleBuffer ok;
  PreambleBuffer::State state = PreambleBuffer::State::incomplete;
  // The state must still be incomplete before every append. Completion comes only on the last
  // read, even though the head is past the limit by then.
  for (std::size_t at = 0; at < big.size(); at += kPreambleReadSize) {
    ASSERT_EQ(state, PreambleBuffer::State::incomplete);
    state = ok.append(std::string_view(big).substr(at, kPreambleReadSize));
  }
  EXPECT_EQ(state, PreambleBuffer::State::complete);
  // The whole head is kept even though it is larger than the limit.
  EXPECT_EQ(ok.head().size(), 8500u);

  const std::string endless(8700, 'x');
  PreambleBuffer refused;
  std::size_t reads = 0;
  for (std::size_t at = 0; at < endless.size(); at += kPreambleReadSize) {
    ++reads;
    state = refused.append(std::string_view(endless).substr(at, kPreambleReadSize));
    if (state != PreambleBuffer::State::incomplete) break;
  }
  EXPECT_EQ(state, PreambleBuffer::State::too_large);
  EXPECT_EQ(reads, 17u);  // 16 reads hold exactly 8,192 bytes; the 17th passes the limit
  // Refusal happens after the append. The 17th read adds the last 508 bytes, so the buffer still
  // holds all 8700.
  EXPECT_EQ(refused.size(), 8700u);
}

// The limit is exceeded only when the size goes past it. Exactly kPreambleLimit bytes without a
// terminator still reads as incomplete, and one more byte is refused.
TEST(PreambleBuffer, ExactlyTheLimitIsStillIncomplete) {
  PreambleBuffer buffer;
  EXPECT_EQ(buffer.append(std::string(kPreambleLimit, 'x')), PreambleBuffer::State::incomplete);
  EXPECT_EQ(buffer.append("x"), PreambleBuffer::State::too_large);
}

struct HeadCase {
  std::string_view head;
  std::string_view host;  // empty with a detail: refused
  std::uint16_t port;
  std::string_view detail;
};
// The method match is case-sensitive and the version is optional. Extra words, tabs, leading
// spaces and NBSP are taken as separators, and a Host line does not change the target. "GET
// a:1\nX" gets the framing detail, not "only CONNECT", so framing is checked before the method.
const HeadCase kHeadCases[] = {
    {"CONNECT api.example:443 HTTP/1.1\r\n\r\n", "api.example", 443, ""},
    {"CONNECT api.example:443\r\n\r\n", "api.example", 443, ""},
    {"CONNECT\tapi.example:8443\tHTTP/1.1\r\n\r\n", "api.example", 8443, ""},
    {"  CONNECT   [::1]:9   extra words  \r\nHost: other\r\n\r\n", "::1", 9, ""},
    {"CONNECT\xc2\xa0h:1\r\n\r\n", "h", 1, ""},  // NBSP is Unicode white space
    {"connect api.example:443 HTTP/1.1\r\n\r\n", "", 0, "only CONNECT is supported"},
    {"GET / HTTP/1.1\r\n\r\n", "", 0, "only CONNECT is supported"},
    {"\r\n\r\n", "", 0, "only CONNECT is supported"},
    {"CONNECT\r\n\r\n", "", 0, "CONNECT missing target"},
    {"CONNECT \r\n\r\n", "", 0, "CONNECT missing target"},
    {"CONNECT a:1\nX: y\r\n\r\n", "", 0, "CONNECT preamble not strictly CRLF-framed"},
    {"CONNECT a:1\rX: y\r\n\r\n", "", 0, "CONNECT preamble not strictly CRLF-framed"},
    {"GET a:1\nX\r\n\r\n", "", 0, "CONNECT preamble not strictly CRLF-framed"},
    {"CONNECT \xff:1\r\n\r\n", "", 0, "CONNECT preamble not valid UTF-8"},
    {"CONNECT a:1\r\n\xc3\r\n\r\n", "", 0, "CONNECT preamble not valid UTF-8"},
};

class ParseHead : public ::testing::TestWithParam<HeadCase> {};

TEST_P(ParseHead, ParsesOrRefuses) {
  const auto& c = GetParam();
  auto parsed = parse_connect_head(c.head);
  // A non-empty detail marks a row that must be refused. All refusals share one code and differ
  // only in their detail.
  if (!c.detail.empty()) {
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().code, "OL-5071");
    EXPECT_EQ(parsed.error().detail, c.detail);
    return;
  }
  ASSERT_TRUE(parsed) << parsed.error().display();
  EXPECT_EQ(parsed->host, c.host);
  EXPECT_EQ(parsed->port, c.port);
  // None of these heads carries Proxy-Authorization.
  EXPECT_FALSE(parsed->proxy_authorization);
}
INSTANTIATE_TEST_SUITE_P(Heads, ParseHead, ::testing::ValuesIn(kHeadCases));

// Gives nullopt when the head has no such line. EXPECT_TRUE records a failure if the head itself
// is refused.
std::optional<std::string> auth_of(std::string_view head) {
  auto parsed = parse_connect_head(head);
  EXPECT_TRUE(parsed);
  if (!parsed || !parsed->proxy_authorization) return std::nullopt;
  return std::string(parsed->proxy_authorization->view());
}

// The name is matched without regard to case, spaces around it are allowed, and the value is
// trimmed. An empty value gives an empty string, not nullopt. A line without a colon, or with a
// misspelt name, is ignored.
TEST(ParseHead, TheLastAuthorisationLineWinsWhateverItsCase) {
  EXPECT_EQ(auth_of("CONNECT a:1\r\nProxy-Authorization: Basic one\r\nproxy-authorization: Basic two\r\n\r\n"),
            "Basic two");
  EXPECT_EQ(auth_of("CONNECT a:1\r\n  PROXY-AUTHORIZATION  :\t Basic x \r\n\r\n"), "Basic x");
  EXPECT_EQ(auth_of("CONNECT a:1\r\nProxy-Authorization:\r\n\r\n"), "");
  EXPECT_EQ(auth_of("CONNECT a:1\r\nProxy-Authorization: a:b:c\r\n\r\n"), "a:b:c");
  EXPECT_EQ(auth_of("CONNECT a:1\r\nProxy-Authorization Basic x\r\n\r\n"), std::nullopt);
  EXPECT_EQ(auth_of("CONNECT a:1\r\nProxy-Authorisation: Basic x\r\n\r\n"), std::nullopt);
}

// Matching is byte for byte. A case change, a prefix, one extra byte, a trailing NUL (the 27-byte
// string) or a single changed byte all fail, and two empty strings match.
TEST(ProxyAuthMatches, IsExactAndCaseSensitive) {
  const std::string expected = "Basic b3N0cmVsYW46dG9rZW4=";
  EXPECT_TRUE(proxy_auth_matches(expected, expected));
  EXPECT_FALSE(proxy_auth_matches("basic b3N0cmVsYW46dG9rZW4=", expected));
  EXPECT_FALSE(proxy_auth_matches("Basic b3N0cmVsYW46dG9rZW4", expected));   // a prefix
  EXPECT_FALSE(proxy_auth_matches("Basic b3N0cmVsYW46dG9rZW4==", expected)); // longer
  EXPECT_FALSE(proxy_auth_matches(std::string("Basic b3N0cmVsYW46dG9rZW4=\0", 27), expected));
  EXPECT_FALSE(proxy_auth_matches("", expected));
  EXPECT_FALSE(proxy_auth_matches("Basic b3N0cmVsYW46dG9rZW5=", expected));  // last byte differs
  EXPECT_TRUE(proxy_auth_matches("", ""));
}

// IPv4 needs exactly four decimal parts with no leading zeros, each at most 255. IPv6 must have no
// brackets and no zone. The 11-byte view includes its NUL, so the text after it is refused, not
// cut off.
TEST(ParseIpLiteral, TakesOnlyTheStrictForms) {
  EXPECT_EQ(parse_ip_literal("127.0.0.1")->to_string(), "127.0.0.1");
  EXPECT_EQ(parse_ip_literal("::1")->to_string(), "::1");
  EXPECT_EQ(parse_ip_literal("::ffff:10.0.0.1")->to_string(), "::ffff:10.0.0.1");
  EXPECT_TRUE(parse_ip_literal("2001:db8::8a2e:370:7334"));
  for (std::string_view bad : {"127.1", "0127.0.0.1", "127.0.0.01", "256.0.0.1", "1.2.3.4.5", "[::1]", "fe80::1%25em0",
                               "fe80::1%em0", "1::2::3", "12345::1", "localhost", "", "0x7f.0.0.1", " 127.0.0.1"}) {
    EXPECT_FALSE(parse_ip_literal(bad)) << bad;
  }
  EXPECT_FALSE(parse_ip_literal(std::string_view("127.0.0.1\0x", 11)));
}

}  // namespace
}  // namespace ostrelan
