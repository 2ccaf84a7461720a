#include <gtest/gtest.h>

#include "server/display_escape.h"

namespace ostrelan {
namespace {

struct EscapeCase {
  const char* name;
  std::string in;
  std::string out;
};

class EscapeForDisplay : public testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeForDisplay, Escapes) { EXPECT_EQ(escape_for_display(GetParam().in), GetParam().out); }

// Each case is reported under its own name. The controls case passes an explicit length of 12 so
// the embedded NUL stays in the input.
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
        EscapeCase{"neighbours_not_in_the_set", "\u2028\u2029\u00ad\u2065\u206a\u200a\u2070", "\u2028\u2029\u00ad\u2065\u206a\u200a\u2070"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ostrelan
