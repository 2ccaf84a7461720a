#include "inject/reference_scan.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace ostrelan {
namespace {

struct FindCase {
  const char* name;
  std::string text;
  std::optional<std::size_t> at;
};

class FindRefScheme : public testing::TestWithParam<FindCase> {};

TEST_P(FindRefScheme, FindsTheFirstSchemeInAnyLetterCase) {
  EXPECT_EQ(find_ref_scheme(GetParam().text), GetParam().at);
  EXPECT_EQ(contains_ref_scheme(GetParam().text), GetParam().at.has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Texts, FindRefScheme,
    testing::Values(FindCase{"empty", "", std::nullopt}, FindCase{"shorter_than_the_scheme", "ostrelan:/", std::nullopt},
                    FindCase{"exactly_the_scheme", "ostrelan://", 0}, FindCase{"upper_case", "OSTRELAN://A/b", 0},
                    FindCase{"mixed_case_inside", "Bearer oStReLaN://A/b", 7},
                    FindCase{"first_of_two", "x ostrelan://a/b ostrelan://c/d", 2},
                    FindCase{"one_slash_short", "ostrelan:/x/y", std::nullopt},
                    // Only A-Z fold: setting bit 0x20 would turn 0x1a into ':' and 0x0f into '/'.
                    FindCase{"only_letters_fold", "ostrelan\x1a//a/b ostrelan:\x0f/a/b", std::nullopt},
                    // A byte that folds to 'O' only outside ASCII is not a letter here.
                    FindCase{"no_unicode_folding", "\xc3\x98strelan://a/b", std::nullopt},
                    FindCase{"overlapping_prefix", "oostrelan://a/b", 1},
                    FindCase{"at_the_very_end", "abc ostrelan://", 4}),
    [](const auto& info) { return std::string(info.param.name); });

struct ParseCase {
  const char* name;
  std::string rest;  // starts with the scheme
  bool valid;
  std::string title, field, text;
};

class ParseReference : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseReference, SplitsTitleAndField) {
  const auto ref = parse_reference(GetParam().rest);
  ASSERT_EQ(ref.has_value(), GetParam().valid);
  if (!ref) return;
  EXPECT_EQ(ref->title, GetParam().title);
  EXPECT_EQ(ref->field, GetParam().field);
  EXPECT_EQ(ref->text, GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    References, ParseReference,
    testing::Values(
        ParseCase{"plain", "ostrelan://Payments/api-key", true, "Payments", "api-key", "ostrelan://Payments/api-key"},
        ParseCase{"scheme_case_kept_in_text", "OSTRELAN://Payments/api-key", true, "Payments", "api-key",
                  "OSTRELAN://Payments/api-key"},
        ParseCase{"stops_at_comma", "ostrelan://ops@Payments/token,other", true, "Payments", "token",
                  "ostrelan://ops@Payments/token"},
        ParseCase{"stops_at_semicolon", "ostrelan://P/t;x", true, "P", "t", "ostrelan://P/t"},
        ParseCase{"stops_at_space", "ostrelan://P/t x", true, "P", "t", "ostrelan://P/t"},
        ParseCase{"stops_at_tab", "ostrelan://P/t\tx", true, "P", "t", "ostrelan://P/t"},
        ParseCase{"stops_at_cr", "ostrelan://P/t\rx", true, "P", "t", "ostrelan://P/t"},
        ParseCase{"stops_at_lf", "ostrelan://P/t\nx", true, "P", "t", "ostrelan://P/t"},
        ParseCase{"leading_at_kept", "ostrelan://@Payments/token", true, "@Payments", "token",
                  "ostrelan://@Payments/token"},
        ParseCase{"last_at_wins", "ostrelan://a@b@Payments/x/y", true, "Payments", "x/y",
                  "ostrelan://a@b@Payments/x/y"},
        ParseCase{"field_keeps_at_and_slash", "ostrelan://P/a@b/c", true, "P", "a@b/c", "ostrelan://P/a@b/c"},
        ParseCase{"title_as_written", "ostrelan://My%20Title/Key", true, "My%20Title", "Key",
                  "ostrelan://My%20Title/Key"},
        ParseCase{"at_at_start_then_another", "ostrelan://@a@B/f", true, "B", "f", "ostrelan://@a@B/f"},
        ParseCase{"no_slash", "ostrelan://Payments", false, "", "", ""},
        ParseCase{"slash_after_the_stop", "ostrelan://Payments x/y", false, "", "", ""},
        ParseCase{"empty_title", "ostrelan:///token", false, "", "", ""},
        ParseCase{"empty_title_after_at", "ostrelan://ops@/token", false, "", "", ""},
        ParseCase{"empty_field", "ostrelan://Payments/", false, "", "", ""},
        ParseCase{"empty_field_before_stop", "ostrelan://Payments/,x", false, "", "", ""},
        ParseCase{"empty_body", "ostrelan://", false, "", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ostrelan
