#include <gtest/gtest.h>

#include <set>
#include <string>

#include "errors/debug_format.h"
#include "errors/result.h"

namespace ostrelan {
namespace {

TEST(Catalogue, HasNineteenUniqueRecordsWithTheirComponents) {
  std::set<std::string_view> codes;
  int crypto = 0, cli = 0;
  for (const auto& e : errors::kCatalogue) {
    codes.insert(e.code);
    EXPECT_EQ(e.code.size(), 7u);
    EXPECT_EQ(e.code.substr(0, 3), "OL-");
    crypto += e.component == Component::Crypto;
    cli += e.component == Component::Cli;
    EXPECT_EQ(e.severity, e.code == "OL-0005" ? Severity::Bug : Severity::Error) << e.code;
  }
  EXPECT_EQ(codes.size(), 19u);
  EXPECT_EQ(crypto, 14);
  EXPECT_EQ(cli, 5);
  EXPECT_EQ(errors::OL_0005.resolution, "Report this error code to security@ostrelan.dev.");
}

TEST(Catalogue, DisplayIsCodeAndUserMessage) {
  EXPECT_EQ(errors::OL_0003.display(),
            "OL-0003: Could not decrypt. The data may be corrupt or the wrong key was used.");
}

TEST(CliErrorDisplay, EmptyDetailShowsTheUserMessageAndBlanksCount) {
  EXPECT_EQ((CliError{errors::OL_2004, ""}.display()), "OL-2004: Config file is corrupt.");
  EXPECT_EQ((CliError{errors::OL_2004, " "}.display()), "OL-2004:  ");
  EXPECT_EQ((CliError{errors::OL_2047, "gate error X: y"}.display()), "OL-2047: gate error X: y");
}

TEST(ProxyErrorDisplay, AlwaysCodeColonDetail) {
  EXPECT_EQ(ProxyError::make("OL-5050", "").display(), "OL-5050: ");
  EXPECT_EQ(ProxyError::make("OL-5050", "a \"q\" \\ \n").display(), "OL-5050: a \"q\" \\ \n");
  EXPECT_EQ(proxy_error_from_cli("OL-5002", CliError{errors::OL_2004, "x"}).display(), "OL-5002: OL-2004: x");
}

TEST(DebugForm, CliErrorMatchesTheDocumentedLine) {
  const CliError e{errors::OL_2001, "enrollment blob did not authenticate \u2014 wrong key or corrupt blob"};
  EXPECT_EQ(e.debug(),
            "CliError { err: OstrelanError { code: \"OL-2001\", user_msg: \"Enrollment token is invalid.\", "
            "tech_msg: \"Token base64/AEAD/length rejection\", resolution: \"Copy the token exactly from the vault "
            "UI. Generate a new one if needed.\", severity: Error, component: Cli }, detail: \"enrollment blob did "
            "not authenticate \u2014 wrong key or corrupt blob\" }");
}

TEST(DebugForm, ProxyErrorAndBugSeverity) {
  EXPECT_EQ(ProxyError::make("OL-5036", "decrypt x").debug(),
            "ProxyError { code: \"OL-5036\", detail: \"decrypt x\" }");
  const std::string d = errors::OL_0005.debug();
  EXPECT_NE(d.find("severity: Bug, component: Crypto }"), std::string::npos);
  EXPECT_NE(d.find("Internal invariant violated \u2014 this is a bug in Ostrelan"), std::string::npos);
  EXPECT_NE(errors::OL_0027.debug().find("RFC 7748 \u00a76.1"), std::string::npos);
}

struct QuoteCase {
  const char* name;
  std::string in;
  std::string out;
};

class DebugQuote : public testing::TestWithParam<QuoteCase> {};

TEST_P(DebugQuote, Escapes) { EXPECT_EQ(debug_quoted(GetParam().in), GetParam().out); }

INSTANTIATE_TEST_SUITE_P(
    Texts, DebugQuote,
    testing::Values(QuoteCase{"plain", "abc", "\"abc\""},
                    QuoteCase{"named_escapes", std::string("q\"b\\t\tr\rn\nz\0", 12), "\"q\\\"b\\\\t\\tr\\rn\\nz\\0\""},
                    QuoteCase{"single_quote_kept", "it's", "\"it's\""},
                    QuoteCase{"other_controls", "\x1b\x7f", "\"\\u{1b}\\u{7f}\""},
                    QuoteCase{"c1_and_bidi", "\u0085\u202e\ufeff", "\"\\u{85}\\u{202e}\\u{feff}\""},
                    QuoteCase{"combining_mark", "e\u0301", "\"e\\u{301}\""},
                    QuoteCase{"non_ascii_letters_kept", "\u00e9\u2014\u00a7\U0001f600", "\"\u00e9\u2014\u00a7\U0001f600\""},
                    // Marks of every script, not only the Latin block.
                    QuoteCase{"marks_of_other_scripts", "\u0a01\u0bcd\u17b4\U0001e944",
                              "\"\\u{a01}\\u{bcd}\\u{17b4}\\u{1e944}\""},
                    QuoteCase{"joiners_tags_and_private_use", "\u200d\U000e0041\U000f0000\U0010ffff",
                              "\"\\u{200d}\\u{e0041}\\u{f0000}\\u{10ffff}\""},
                    QuoteCase{"unassigned_code_points", "\u0378\u2fe0\U0003ffff", "\"\\u{378}\\u{2fe0}\\u{3ffff}\""},
                    // Printable, though near escaped ones: a spacing mark, an emoji
                    // modifier, the replacement character, a plane-3 ideograph.
                    QuoteCase{"printable_neighbours_kept", "\u0903\U0001f3fb\ufffd\U00031350",
                              "\"\u0903\U0001f3fb\ufffd\U00031350\""},
                    // Invalid UTF-8: one U+FFFD for each maximal bad sequence.
                    QuoteCase{"invalid_utf8_replaced", "a\xff\xe0\x80" "b\xf0\x9f\x98", "\"a\ufffd\ufffd\ufffdb\ufffd\""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ostrelan
