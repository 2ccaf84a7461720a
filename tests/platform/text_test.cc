#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "platform/text.h"

namespace ostrelan {
namespace {

TEST(TrimUnicodeWhiteSpace, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"  value \r\n", "value"},
      {"\t\v\f value", "value"},
      {"\u00a0\u3000value\u2028\u205f", "value"},
      {"\u0085a b\u2003", "a b"},
      {"\u200bvalue", "\u200bvalue"},  // zero-width space is not white space
      {" \r\n ", ""},
      {"", ""},
      {"\xff ", "\xff"},  // invalid bytes are kept
      {" \xe2\x80", "\xe2\x80"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(trim_unicode_white_space(in), out) << in;
}

TEST(Utf8, FindsWhereValidTextStopsAndDescribesIt) {
  struct Case {
    std::string in;
    bool valid;
    std::size_t up_to, len;
    const char* text;
  };
  const Case cases[] = {
      {"", true, 0, 0, ""},
      {"caf\u00e9 \u2014 \U0001f600", true, 0, 0, ""},
      {"ab\xff", false, 2, 1, "invalid utf-8 sequence of 1 bytes from index 2"},
      {"a\xc3(", false, 1, 1, "invalid utf-8 sequence of 1 bytes from index 1"},
      {"a\xe2\x82(", false, 1, 2, "invalid utf-8 sequence of 2 bytes from index 1"},
      {"\xed\xa0\x80", false, 0, 1, "invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
      {"\xc0\x80", false, 0, 1, "invalid utf-8 sequence of 1 bytes from index 0"},      // overlong
      {"ok\xf0\x9f\x98", false, 2, 0, "incomplete utf-8 byte sequence from index 2"},
  };
  for (const auto& c : cases) {
    const auto e = find_utf8_error(c.in);
    EXPECT_EQ(is_valid_utf8(c.in), c.valid) << c.text;
    ASSERT_EQ(!e, c.valid) << c.text;
    if (e) {
      EXPECT_EQ(e->valid_up_to, c.up_to);
      EXPECT_EQ(e->error_len, c.len);
      EXPECT_EQ(utf8_error_text(*e), c.text);
    }
  }
}

TEST(Utf8, LossyReplacesEachMaximalBadSequenceOnce) {
  EXPECT_EQ(lossy_utf8("plain \u00e9"), "plain \u00e9");
  EXPECT_EQ(lossy_utf8("a\xff" "b"), "a\ufffd" "b");
  EXPECT_EQ(lossy_utf8("a\xe2\x82(b"), "a\ufffd(b");
  EXPECT_EQ(lossy_utf8("end\xf0\x9f\x98"), "end\ufffd");
  EXPECT_EQ(lossy_utf8("\xff\xfe"), "\ufffd\ufffd");
}

}  // namespace
}  // namespace ostrelan
