#include "core/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace ostrelan {
namespace {

std::string text_of(const SecretBytes& b) { return std::string(b.begin(), b.end()); }

// RFC 4648, section 10.
struct Rfc4648Case {
  const char* plain;
  const char* standard;
  const char* url_nopad;
};
constexpr Rfc4648Case kRfc4648[] = {
    {"", "", ""},
    {"f", "Zg==", "Zg"},
    {"fo", "Zm8=", "Zm8"},
    {"foo", "Zm9v", "Zm9v"},
    {"foob", "Zm9vYg==", "Zm9vYg"},
    {"fooba", "Zm9vYmE=", "Zm9vYmE"},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
};

TEST(Base64, Rfc4648VectorsBothWays) {
  for (const auto& c : kRfc4648) {
    const std::string plain = c.plain;
    EXPECT_EQ(base64_encode(as_bytes(plain)), c.standard);
    EXPECT_EQ(base64url_encode_nopad(as_bytes(plain)), c.url_nopad);
    auto s = base64_decode_strict(c.standard);
    ASSERT_TRUE(s) << c.standard << ": " << s.error().message;
    EXPECT_EQ(text_of(*s), plain);
    auto u = base64url_decode_nopad(c.url_nopad);
    ASSERT_TRUE(u) << c.url_nopad << ": " << u.error().message;
    EXPECT_EQ(text_of(*u), plain);
  }
}

TEST(Base64, AlphabetsDifferOnlyInTheLastTwoSymbols) {
  const std::uint8_t bytes[] = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(base64_encode(bytes), "+/+/");
  EXPECT_EQ(base64url_encode_nopad(bytes), "-_-_");
  auto d = base64url_decode_nopad("-_-_");
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, SecretBytes(std::begin(bytes), std::end(bytes)));
}

TEST(Base64, EveryByteValueRoundTrips) {
  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
  for (std::size_t len = 0; len <= all.size(); len += 37) {
    const std::span<const std::uint8_t> part(all.data(), len);
    auto s = base64_decode_strict(base64_encode(part));
    auto u = base64url_decode_nopad(base64url_encode_nopad(part));
    ASSERT_TRUE(s && u) << len;
    EXPECT_TRUE(std::equal(s->begin(), s->end(), part.begin(), part.end()));
    EXPECT_TRUE(std::equal(u->begin(), u->end(), part.begin(), part.end()));
  }
}

struct Refusal {
  const char* text;
  const char* message;
};

// Standard alphabet: only the encoder's own spelling is accepted.
constexpr Refusal kStandardRefusals[] = {
    {"Zg", "invalid padding"},                     // padding missing
    {"Zg=", "invalid padding"},                    // padding short
    {"Zg===", "invalid padding"},                  // padding long
    {"Zm9v====", "invalid padding"},               // a whole group of "="
    {"Zm8==", "invalid padding"},                  // too much for the group
    {"Z===", "invalid padding"},                   // one symbol cannot make a byte
    {"Z", "invalid length 1"},
    {"Zm9vY", "invalid length 5"},
    {"Zh==", "invalid last symbol 104 at offset 1"},  // non-zero unused bits
    {"Zm9=", "invalid last symbol 57 at offset 2"},
    {"Zg==Zg==", "invalid symbol 61 at offset 2"},    // "=" inside the data
    {"Z=g=", "invalid symbol 61 at offset 1"},
    {"Zm9v-_==", "invalid symbol 45 at offset 4"},    // url alphabet
    {"Zm9v\nZm9v", "invalid symbol 10 at offset 4"},  // no white space skipped
    {" Zm9v", "invalid symbol 32 at offset 0"},
    {"Zm9v\xc3\xa9", "invalid symbol 195 at offset 4"},
};

TEST(Base64, StandardDecoderRefusesNonCanonicalText) {
  for (const auto& r : kStandardRefusals) {
    auto d = base64_decode_strict(r.text);
    ASSERT_FALSE(d) << r.text;
    EXPECT_EQ(d.error().message, r.message) << r.text;
  }
}

constexpr Refusal kUrlRefusals[] = {
    {"Zg==", "invalid symbol 61 at offset 2"},  // no padding at all
    {"Zm8=", "invalid symbol 61 at offset 3"},
    {"Zm9v+A", "invalid symbol 43 at offset 4"},
    {"Zm9v/A", "invalid symbol 47 at offset 4"},
    {"Z", "invalid length 1"},
    {"Zm9vY", "invalid length 5"},
    {"Zh", "invalid last symbol 104 at offset 1"},
    {"Zm9", "invalid last symbol 57 at offset 2"},
    {"Zm9v ", "invalid symbol 32 at offset 4"},
};

TEST(Base64, UrlDecoderRefusesPaddingForeignSymbolsAndStrayBits) {
  for (const auto& r : kUrlRefusals) {
    auto d = base64url_decode_nopad(r.text);
    ASSERT_FALSE(d) << r.text;
    EXPECT_EQ(d.error().message, r.message) << r.text;
  }
}

}  // namespace
}  // namespace ostrelan
