#include "core/aes_gcm.h"

#include <gtest/gtest.h>

#include "support/hex.h"

namespace ostrelan {
namespace {

using test::from_hex;
using test::from_hex_array;
using test::to_hex;

// Test cases 4 (AES-128) and 16 (AES-256) of McGrew and Viega, "The
// Galois/Counter Mode of Operation": 60-byte plaintext with 20 bytes of AAD.
struct AadVector {
  const char* key;
  const char* ciphertext;
  const char* tag;
};
constexpr const char* kIv = "cafebabefacedbaddecaf888";
constexpr const char* kAad = "feedfacedeadbeeffeedfacedeadbeefabaddad2";
constexpr const char* kPlain =
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
    "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39";
constexpr AadVector kAadVectors[] = {
    {"feffe9928665731c6d6a8f9467308308",
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
     "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091",
     "5bc94fbc3221a5db94fae95ae7121a47"},
    {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
     "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662",
     "76fc6ece0f4e1768cddf8853bb2d551b"},
};

TEST(AesGcm, PublishedVectorsWithAssociatedData) {
  const auto iv = from_hex_array<12>(kIv);
  const auto aad = from_hex(kAad);
  const auto plain = from_hex(kPlain);
  for (const auto& v : kAadVectors) {
    const auto key = from_hex(v.key);
    std::vector<std::uint8_t> sealed(plain.size() + 16);
    ASSERT_TRUE(aes_gcm_seal(key, iv, aad, plain, sealed));
    EXPECT_EQ(to_hex(sealed), std::string(v.ciphertext) + v.tag);

    std::vector<std::uint8_t> opened(plain.size());
    ASSERT_TRUE(aes_gcm_open(key, iv, aad, sealed, opened));
    EXPECT_EQ(opened, plain);
  }
}

TEST(AesGcm, OtherAssociatedDataDoesNotVerifyAndLeavesNoPlaintext) {
  const auto iv = from_hex_array<12>(kIv);
  const auto key = from_hex(kAadVectors[1].key);
  const auto sealed = from_hex(std::string(kAadVectors[1].ciphertext) + kAadVectors[1].tag);
  auto aad = from_hex(kAad);
  aad.back() ^= 1;
  std::vector<std::uint8_t> opened(sealed.size() - 16, 0x5a);
  auto r = aes_gcm_open(key, iv, aad, sealed, opened);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), errors::OL_0003);
  EXPECT_EQ(opened, std::vector<std::uint8_t>(opened.size(), 0));
}

TEST(AesGcm, NoAes192) {
  const std::array<std::uint8_t, 12> iv{};
  const std::vector<std::uint8_t> key(24);
  std::vector<std::uint8_t> out(16);
  auto r = aes_gcm_seal(key, iv, {}, {}, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), errors::OL_0001);
}

}  // namespace
}  // namespace ostrelan
