// The sealed OSR1 file: known answers computed outside this code (Python's
// cryptography package: HKDF-SHA256 of "ferrowin-q2-", AES-128-GCM and
// HMAC-SHA256), damage detection, and the abort on a failing random source.
#include "core/config_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/random.h"
#include "support/hex.h"

namespace ostrelan {
namespace {

using test::from_hex;

// {"vault_url":"https://v.test"} sealed with the nonce 00 01 .. 0b.
constexpr const char* kSealedUrl =
    "4f535231cf6525d14821d89c29e6227803489e0d000102030405060708090a0b51b46e7ed8d5bbe413c206966aedd988114502f3d3fb"
    "ae8e345241047c0440d9f84970c069eea79ce42419744ba9";
constexpr const char* kUrlJson = R"({"vault_url":"https://v.test"})";
// The empty plaintext under the same nonce: the shortest valid file, 48 bytes.
constexpr const char* kSealedEmpty =
    "4f535231dfc8635d71d2b6439722333e56e8ea71000102030405060708090a0b22fc97ea31e1dc0bfe9061843b0c43c6";

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Hands out 00 01 02 ... for every draw.
RandomSource counting_source() {
  return [](std::span<std::uint8_t> out) -> RandomResult {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i);
    return {};
  };
}

TEST(ConfigFile, OpensKnownFiles) {
  auto opened = open_config_file(from_hex(kSealedUrl));
  ASSERT_TRUE(opened);
  EXPECT_EQ(as_text(*opened), kUrlJson);

  auto empty = open_config_file(from_hex(kSealedEmpty));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(ConfigFile, SealsToTheKnownBytesUnderAFixedNonce) {
  ScopedRandomSource fixed(counting_source());
  auto sealed = seal_config_file(bytes_of(kUrlJson));
  ASSERT_TRUE(sealed);
  EXPECT_EQ(*sealed, from_hex(kSealedUrl));

  auto empty = seal_config_file({});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, from_hex(kSealedEmpty));
}

TEST(ConfigFile, EverySealDrawsAFreshNonce) {
  const std::string json = R"({"l2":"secret"})";
  auto a = seal_config_file(bytes_of(json));
  auto b = seal_config_file(bytes_of(json));
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->size(), kConfigMinFileLen + json.size());
  for (const auto* file : {&*a, &*b}) {
    auto opened = open_config_file(*file);
    ASSERT_TRUE(opened);
    EXPECT_EQ(as_text(*opened), json);
  }
}

// The MAC covers everything after the magic and is checked first, so any
// single changed byte (MAC, nonce, ciphertext or tag) reads as OL-0003.
TEST(ConfigFile, AnyChangedByteAfterTheMagicIsRefused) {
  const std::vector<std::uint8_t> good = from_hex(kSealedUrl);
  for (std::size_t at = kConfigMagic.size(); at < good.size(); ++at) {
    for (const std::uint8_t flip : {0x01, 0x80}) {
      auto bad = good;
      bad[at] ^= flip;
      auto opened = open_config_file(bad);
      ASSERT_FALSE(opened) << "byte " << at;
      EXPECT_EQ(opened.error().code, "OL-0003") << "byte " << at;
    }
  }
}

TEST(ConfigFile, RefusesShortFilesBeforeLookingAtTheMagic) {
  const std::vector<std::uint8_t> good = from_hex(kSealedEmpty);
  for (const std::size_t len : {std::size_t{0}, std::size_t{4}, std::size_t{47}}) {
    auto opened = open_config_file(std::span(good).first(len));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().code, "OL-0008") << len;
  }
  std::vector<std::uint8_t> junk(47, 'x');
  EXPECT_EQ(open_config_file(junk).error().code, "OL-0008");
}

TEST(ConfigFile, RefusesAnotherMagic) {
  for (const char* magic : {"OSR2", "osr1", "\0SR1", "XXXX"}) {
    auto file = from_hex(kSealedUrl);
    std::memcpy(file.data(), magic, 4);
    auto opened = open_config_file(file);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().code, "OL-0009") << magic;
  }
}

TEST(ConfigFile, AppendedOrDroppedBytesAreRefused) {
  auto longer = from_hex(kSealedUrl);
  longer.push_back(0);
  EXPECT_EQ(open_config_file(longer).error().code, "OL-0003");
  auto shorter = from_hex(kSealedUrl);
  shorter.pop_back();
  EXPECT_EQ(open_config_file(shorter).error().code, "OL-0003");
}

TEST(ConfigFileDeathTest, AFailingRandomSourceAbortsTheSeal) {
  EXPECT_DEATH(
      {
        ScopedRandomSource broken(
            [](std::span<std::uint8_t>) -> RandomResult { return RandomError{"getrandom: no entropy"}; });
        (void)seal_config_file(bytes_of(kUrlJson));
      },
      "random source failed while sealing the configuration: getrandom: no entropy");
}

}  // namespace
}  // namespace ostrelan
