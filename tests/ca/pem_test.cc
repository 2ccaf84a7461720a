/*
 * Tests PEM encoding and reading. RFC 4648 vectors must round-trip through pem_encode and
 * PemReader, and encoding must wrap lines, handle empty data and match its secret variant. Reading
 * must skip surrounding text and header lines, accept CRLF, trailing spaces and a missing final
 * newline, and reject malformed input with exact messages. next() reports failure through its
 * outer result; on success its inner value is empty once no section is left.
 */
#include "ca/pem.h"

#include <gtest/gtest.h>

#include <ostream>

#include <string>
#include <vector>

namespace ostrelan {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

struct Rfc4648Case {
  std::string_view plain;
  std::string_view base64;
  // Lets gtest show a failing parameter by its plain text.
  friend void PrintTo(const Rfc4648Case& c, std::ostream* os) { *os << c.plain; }
};

// RFC 4648, section 10.
constexpr Rfc4648Case kRfc4648[] = {
    {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
};

class PemRfc4648Test : public ::testing::TestWithParam<Rfc4648Case> {};

TEST_P(PemRfc4648Test, EncodesAndDecodesTheVector) {
  const auto& c = GetParam();
  const std::string pem = "-----BEGIN TEST-----\n" + std::string(c.base64) + "\n-----END TEST-----\n";
  EXPECT_EQ(pem_encode("TEST", bytes_of(c.plain)), pem);

  PemReader reader(pem);
  auto section = reader.next();
  ASSERT_TRUE(section) << section.error().message;
  // The outer check is that parsing succeeded, this one that a section was found.
  ASSERT_TRUE(*section);
  EXPECT_EQ((*section)->label, "TEST");
  EXPECT_EQ(as_text((*section)->contents), c.plain);
}

INSTANTIATE_TEST_SUITE_P(Vectors, PemRfc4648Test, ::testing::ValuesIn(kRfc4648));

TEST(PemEncodeTest, WrapsBodyAtSixtyFourCharactersWithLfEndings) {
  // 49 bytes are 16 full 3-byte groups plus one byte, so 17 groups of 4 make 68 characters: 64 on
  // the first body line and 4 on the second.
  std::vector<std::uint8_t> data(49);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  const std::string pem = pem_encode("CERTIFICATE", data);

  EXPECT_EQ(pem.find('\r'), std::string::npos);
  ASSERT_TRUE(pem.ends_with("\n-----END CERTIFICATE-----\n"));
  std::vector<std::string> lines;
  // Because the text ends with '\n', the loop stops after the END line without adding an empty
  // piece.
  for (std::size_t start = 0; start < pem.size();) {
    const std::size_t nl = pem.find('\n', start);
    lines.push_back(pem.substr(start, nl - start));
    start = nl + 1;
  }
  // 49 bytes: 68 Base64 characters, so one full line and one of four.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "-----BEGIN CERTIFICATE-----");
  EXPECT_EQ(lines[1].size(), 64u);
  EXPECT_EQ(lines[2].size(), 4u);
  // One leftover byte fills only two Base64 symbols, hence two '=' signs.
  EXPECT_TRUE(lines[2].ends_with("=="));

  // Exactly 48 bytes fill one line and add no empty one.
  const std::string full = pem_encode("X", std::vector<std::uint8_t>(48, 0xff));
  // Every 6-bit group of 0xff bytes is 63, which Base64 writes as '/'.
  EXPECT_EQ(full, "-----BEGIN X-----\n" + std::string(64, '/') + "\n-----END X-----\n");
  // Empty data gives no body line at all between BEGIN and END.
  EXPECT_EQ(pem_encode("X", {}), "-----BEGIN X-----\n-----END X-----\n");
}

TEST(PemEncodeTest, SecretVariantWritesTheSameText) {
  const auto data = bytes_of("a private key body that spans more than one line of base64 output text");
  EXPECT_EQ(pem_encode_secret("PRIVATE KEY", data).view(), pem_encode("PRIVATE KEY", data));
}

// Header lines up to the blank line are skipped, the two spaces after "YmFy" are trimmed, and the
// two body lines decode together to "foobar".
TEST(PemReaderTest, ReadsSectionsInOrderSkippingTextAndHeaders) {
  const std::string text =
      "Bag Attributes: something\r\n"
      "-----BEGIN FIRST-----\r\n"
      "Proc-Type: 4,ENCRYPTED\r\n"
      "DEK-Info: AES-128-CBC,00\r\n"
      "\r\n"
      "Zm9v\r\n"
      "YmFy  \r\n"
      "-----END FIRST-----\r\n"
      "between the sections\n"
      "-----BEGIN SECOND-----\n"
      "Zg==\n"
      "-----END SECOND-----";  // no final line end
  PemReader reader(text);
  auto first = reader.next();
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_TRUE(*first);
  EXPECT_EQ((*first)->label, "FIRST");
  EXPECT_EQ(as_text((*first)->contents), "foobar");

  auto second = reader.next();
  ASSERT_TRUE(second) << second.error().message;
  ASSERT_TRUE(*second);
  EXPECT_EQ((*second)->label, "SECOND");
  EXPECT_EQ(as_text((*second)->contents), "f");

  auto end = reader.next();
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

TEST(PemReaderTest, TextWithoutSectionsHasNone) {
  // An empty text, blank lines, a bare "-----BEGIN" and a lone END line all give no section and no
  // error.
  for (const std::string_view text : {"", "\n\n", "just words\n-----BEGIN\n", "-----END X-----\n"}) {
    PemReader reader(text);
    auto r = reader.next();
    ASSERT_TRUE(r) << text;
    EXPECT_FALSE(*r) << text;
  }
}

struct MalformedCase {
  const char* name;
  std::string_view text;
  std::string_view message;
  friend void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.name; }
};

// Offsets count within the body joined across lines: '*' is at index 4 of "Zm9v*mFy", the first
// '=' at 2 of "Zg==Zm9v", and ':' at 5 of "Zm9vA:" once a header-like line follows the body.
constexpr MalformedCase kMalformed[] = {
    {"MissingEnd", "-----BEGIN CERTIFICATE-----\nZm9v\n", "missing \"-----END CERTIFICATE-----\""},
    {"MismatchedEnd", "-----BEGIN A-----\nZm9v\n-----END B-----\n", "unexpected line \"-----END B-----\" in A section"},
    {"NestedBegin", "-----BEGIN A-----\n-----BEGIN B-----\nZm9v\n-----END B-----\n",
     "unexpected line \"-----BEGIN B-----\" in A section"},
    {"BadSymbol", "-----BEGIN A-----\nZm9v*mFy\n-----END A-----\n", "invalid base64: symbol 0x2a at offset 4"},
    {"BadLength", "-----BEGIN A-----\nZm9vY\n-----END A-----\n", "invalid base64: length 5 is not a multiple of 4"},
    {"PaddingInside", "-----BEGIN A-----\nZg==Zm9v\n-----END A-----\n", "invalid base64: symbol 0x3d at offset 2"},
    {"NonZeroUnusedBits", "-----BEGIN A-----\nZh==\n-----END A-----\n",
     "invalid base64: non-zero unused bits at offset 1"},
    {"ColonAfterBody", "-----BEGIN A-----\nZm9v\nA: bc\n-----END A-----\n", "invalid base64: symbol 0x3a at offset 5"},
};

class PemMalformedTest : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(PemMalformedTest, IsRefusedWithItsReason) {
  PemReader reader(GetParam().text);
  auto r = reader.next();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, GetParam().message);
}

// Each instance is named after its case's name field.
INSTANTIATE_TEST_SUITE_P(Cases, PemMalformedTest, ::testing::ValuesIn(kMalformed),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ostrelan
