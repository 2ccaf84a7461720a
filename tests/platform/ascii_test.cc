// ASCII-only checks shared by the server and the gate client: letter case
// folds A-Z alone, and the HTTP token and header-text rules byte by byte.
#include "platform/ascii.h"

#include <gtest/gtest.h>

#include <string_view>

namespace ostrelan {
namespace {

using namespace std::string_view_literals;

TEST(Ascii, FoldsOnlyTheAsciiLetters) {
  EXPECT_TRUE(ascii_iequals("Proxy-Authorization", "proxy-authorization"));
  EXPECT_FALSE(ascii_iequals("proxy-authorization", "proxy-authorizatio"));
  EXPECT_FALSE(ascii_iequals("\xc3\x89", "\xc3\xa9"));  // É and é stay apart
  EXPECT_FALSE(ascii_iequals("[", "{"));                 // 0x5b is not 'A' + 26
  EXPECT_TRUE(ascii_istarts_with("Location: /x", "location:"));
  EXPECT_FALSE(ascii_istarts_with("Loc", "location:"));
}

struct TokenCase {
  std::string_view text;
  bool token;
};

constexpr TokenCase kTokens[] = {
    {"x-custom", true},   {"GET", true},       {"!#$%&'*+-.^_`|~09az", true},
    {"", false},          {"two words", false}, {"a:b", false},
    {"a\tb", false},      {"(x)", false},      {"caf\xc3\xa9", false},
    {"a\"b", false},      {"a/b", false},      {"x\x7f", false},
};

class HttpToken : public testing::TestWithParam<TokenCase> {};

TEST_P(HttpToken, AcceptsOnlyTokenCharacters) { EXPECT_EQ(is_http_token(GetParam().text), GetParam().token); }

INSTANTIATE_TEST_SUITE_P(Texts, HttpToken, testing::ValuesIn(kTokens));

TEST(HeaderText, IsTabAndVisibleAsciiOnly) {
  EXPECT_TRUE(is_header_text(""));
  EXPECT_TRUE(is_header_text("Bearer a\tb ~"));
  EXPECT_FALSE(is_header_text("a\rb"));
  EXPECT_FALSE(is_header_text("x\x7f"));
  EXPECT_FALSE(is_header_text("caf\xc3\xa9"));
  EXPECT_FALSE(is_header_text("a\0b"sv));
}

}  // namespace
}  // namespace ostrelan
