/*
 * Tests the UTF-8 text helpers against tables of inputs and expected results. The helpers covered
 * are trimming Unicode white space, finding and describing the first UTF-8 error, decoding one
 * code point at an index, and lossy conversion.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "platform/text.h"

namespace ostrelan {
namespace {

TEST(TrimUnicodeWhiteSpace, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  // Only the ends are trimmed. U+200B counts as content, not white space. Invalid bytes are kept
  // as content, so "\xff " loses only its space and a cut-short sequence survives after a leading
  // space is removed.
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
  // up_to is the index of the first bad byte. len counts the bytes of the bad sequence, or 0 when
  // the input ends inside a sequence that could still be completed. For example, "a\xe2\x82("
  // gives 1 and 2, because e2 82 is a valid start broken by the (.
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
    // find_utf8_error returns nothing exactly when the text is valid, so its emptiness must match
    // the expected validity.
    ASSERT_EQ(!e, c.valid) << c.text;
    if (e) {
      EXPECT_EQ(e->valid_up_to, c.up_to);
      EXPECT_EQ(e->error_len, c.len);
      EXPECT_EQ(utf8_error_text(*e), c.text);
    }
  }
}

TEST(Utf8, DecodesOnlyWellFormedSequences) {
  struct Case {
    std::string in;
    char32_t code_point;  // 0 with length 0: refused
    std::size_t length;
  };
  // Covers both ends of each length class, 1 to 4 bytes, next to the refused forms just beyond
  // them.
  const Case cases[] = {
      {"A", U'A', 1},
      {std::string(1, '\0'), 0, 1},
      {"\x7f", 0x7f, 1},
      {"\xc2\x80", 0x80, 2},
      {"\xdf\xbf", 0x7ff, 2},
      {"\xe0\xa0\x80", 0x800, 3},
      {"\xed\x9f\xbf", 0xd7ff, 3},
      {"\xee\x80\x80", 0xe000, 3},
      {"\xef\xbf\xbf", 0xffff, 3},
      {"\xf0\x90\x80\x80", 0x10000, 4},
      {"\xf4\x8f\xbf\xbf", 0x10ffff, 4},
      {"\x80", 0, 0},                  // continuation byte alone
      {"\xc0\x80", 0, 0},              // overlong NUL
      {"\xc1\xbf", 0, 0},              // overlong
      {"\xe0\x9f\xbf", 0, 0},          // overlong three bytes
      {"\xed\xa0\x80", 0, 0},          // surrogate U+D800
      {"\xed\xbf\xbf", 0, 0},          // surrogate U+DFFF
      {"\xf0\x8f\xbf\xbf", 0, 0},      // overlong four bytes
      {"\xf4\x90\x80\x80", 0, 0},      // above U+10FFFF
      {"\xf5\x80\x80\x80", 0, 0},      // lead byte past F4
      {"\xf0\x9f\x98", 0, 0},          // cut short
      {"\xe2\x82(", 0, 0},             // bad continuation
      {"\xf0\x9f\x98\x80", 0x1f600, 4},
  };
  for (const auto& c : cases) {
    const auto ch = decode_utf8_at(c.in, 0);
    if (c.length == 0) {
      EXPECT_FALSE(ch) << testing::PrintToString(c.in);
    } else {
      ASSERT_TRUE(ch) << testing::PrintToString(c.in);
      EXPECT_EQ(ch->code_point, c.code_point) << testing::PrintToString(c.in);
      EXPECT_EQ(ch->length, c.length) << testing::PrintToString(c.in);
    }
  }
  // An index at the end of the text decodes nothing.
  EXPECT_FALSE(decode_utf8_at("abc", 3));
  // Decoding starts at the given byte index, here the two-byte é after a.
  EXPECT_EQ(decode_utf8_at("a\u00e9", 1)->code_point, 0xe9u);
}

// One U+FFFD per maximal bad sequence: e2 82 before ( becomes a single replacement with ( kept,
// while ff and fe are separate bad sequences and give two.
TEST(Utf8, LossyReplacesEachMaximalBadSequenceOnce) {
  EXPECT_EQ(lossy_utf8("plain \u00e9"), "plain \u00e9");
  EXPECT_EQ(lossy_utf8("a\xff" "b"), "a\ufffd" "b");
  EXPECT_EQ(lossy_utf8("a\xe2\x82(b"), "a\ufffd(b");
  EXPECT_EQ(lossy_utf8("end\xf0\x9f\x98"), "end\ufffd");
  EXPECT_EQ(lossy_utf8("\xff\xfe"), "\ufffd\ufffd");
}

}  // namespace
}  // namespace ostrelan
