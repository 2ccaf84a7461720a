#include <gtest/gtest.h>

#include <random>
#include <string>

#include "platform/display_escape.h"
#include "platform/text.h"

namespace ostrelan {
namespace {

// The name labels the test instance and is what a failure prints.
struct EscapeCase {
  const char* name;
  std::string in;
  std::string out;
};

// gtest uses this overload to print a parameter, so failures show the case name rather than raw
// bytes that may hold controls.
void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.name; }

class EscapeForDisplay : public testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeForDisplay, Escapes) { EXPECT_EQ(escape_for_display(GetParam().in), GetParam().out); }

INSTANTIATE_TEST_SUITE_P(
    Texts, EscapeForDisplay,
    testing::Values(
        EscapeCase{"empty", "", ""},
        EscapeCase{"printable_kept", "api.example.com:443 caf\u00e9 \U0001f680 \u2014", "api.example.com:443 caf\u00e9 \U0001f680 \u2014"},
        EscapeCase{"controls_two_digits", std::string("a\x1b[31m\t\n\r\x7f\0z", 12), "a\\x1b[31m\\x09\\x0a\\x0d\\x7f\\x00z"},
        EscapeCase{"crlf_injection_stays_one_line", "Bearer x\r\nX-Evil: 1", "Bearer x\\x0d\\x0aX-Evil: 1"},
        EscapeCase{"backslash_kept", "\\x1b", "\\x1b"},
        EscapeCase{"c1_four_digits", "\u0085\u009f\u0080", "\\u{0085}\\u{009f}\\u{0080}"},
        EscapeCase{"bidi_and_invisible", "\u061c\u200b\u200f\u202a\u202e\u2060\u2064\u2066\u2069\ufeff",
                   "\\u{061c}\\u{200b}\\u{200f}\\u{202a}\\u{202e}\\u{2060}\\u{2064}\\u{2066}\\u{2069}\\u{feff}"},
        EscapeCase{"neighbours_not_in_the_set", "\u2028\u2029\u00ad\u2065\u206a\u200a\u2070", "\u2028\u2029\u00ad\u2065\u206a\u200a\u2070"},
        // Invalid UTF-8: every byte of a bad sequence as \xnn, the text around it kept.
        EscapeCase{"raw_c1_byte", "a\x9b" "31mb", "a\\x9b31mb"},
        EscapeCase{"stray_bytes", "\xff\xfe\x80", "\\xff\\xfe\\x80"},
        EscapeCase{"cut_short_sequence_then_text", "\xe2\x82(x", "\\xe2\\x82(x"},
        EscapeCase{"cut_short_at_the_end", "ok\xf0\x9f\x98", "ok\\xf0\\x9f\\x98"},
        EscapeCase{"overlong_slash", "\xc0\xaf", "\\xc0\\xaf"},
        EscapeCase{"overlong_three_bytes", "\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
        EscapeCase{"encoded_surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        EscapeCase{"above_u10ffff", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        EscapeCase{"five_byte_lead", "\xf8\x88\x80\x80\x80", "\\xf8\\x88\\x80\\x80\\x80"},
        EscapeCase{"c1_as_two_raw_bytes_is_valid", "\xc2\x9b", "\\u{009b}"},
        EscapeCase{"largest_code_point_kept", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"}),
    [](const auto& info) { return std::string(info.param.name); });

// Whatever the input, the output is valid UTF-8 without a C0 or C1 control or DEL.
TEST(EscapeForDisplayOutput, IsAlwaysValidUtf8WithoutControls) {
  // The fixed seed makes every run repeat the same 20000 inputs of 0 to 24 random bytes.
  std::mt19937 rng(20261212);
  std::uniform_int_distribution<int> length(0, 24);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int round = 0; round < 20000; ++round) {
    std::string in(static_cast<std::size_t>(length(rng)), '\0');
    for (char& c : in) c = static_cast<char>(byte(rng));
    const std::string out = escape_for_display(in);
    ASSERT_TRUE(is_valid_utf8(out)) << testing::PrintToString(in);
    for (std::size_t i = 0; i < out.size();) {
      // Walks the output one decoded code point at a time and rejects anything below 0x20 or from
      // 0x7f to 0x9f.
      const auto ch = decode_utf8_at(out, i);
      ASSERT_TRUE(ch);
      const char32_t cp = ch->code_point;
      ASSERT_FALSE(cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) << testing::PrintToString(in);
      i += ch->length;
    }
  }
}

}  // namespace
}  // namespace ostrelan
