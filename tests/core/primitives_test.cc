/*
 * Checks the core crypto and encoding primitives against published known answers and boundary
 * cases: HKDF-SHA256, AES-GCM envelopes laid out as nonce || ciphertext || tag, enrolment token
 * decoding, 16-byte hex parsing and the wiping of key material. Seal tests swap the process random
 * source with a ScopedRandomSource for one scope, so a fixed nonce can reproduce a published
 * ciphertext, draws can be counted and failure injected. Failures are checked by error code:
 * OL_0010 for a short envelope, OL_0001 for a bad key length, OL_0003 for failed authentication,
 * OL_0018 for a failed random draw, OL_0011 for a bad token and OL_0012 for bad hex.
 */
#include "core/primitives.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "core/random.h"
#include "support/hex.h"

namespace ostrelan {
namespace {

using test::from_hex;
using test::from_hex_array;
using test::to_hex;

// Half-open range from..to-1, so to may be 0x100 while every value still fits a byte:
// range_bytes(0xb0, 0x100) gives the 80 bytes 0xb0 to 0xff.
std::vector<std::uint8_t> range_bytes(int from, int to) {
  std::vector<std::uint8_t> v;
  for (int i = from; i < to; ++i) v.push_back(static_cast<std::uint8_t>(i));
  return v;
}

std::string hex_of(const SecretBytes& b) { return to_hex(b); }

// ---- HKDF-SHA256: RFC 5869, appendix A, test cases 1 to 3 ----------------
//
// Our salt is absent or 32 bytes. HMAC zero-pads keys shorter than its block
// and hashes longer ones, so the RFC's salts map exactly: case 1's 13-byte
// salt zero-padded to 32 bytes, case 2's 80-byte salt replaced by its SHA-256,
// and case 3's empty salt is the absent salt.

TEST(Hkdf, Rfc5869Case1) {
  const auto ikm = from_hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b");
  // Zero-initialised, so copying the 13 salt bytes leaves 19 trailing zeros, the same key HMAC
  // builds from the RFC's short salt.
  std::array<std::uint8_t, 32> salt{};
  const auto salt13 = from_hex("000102030405060708090a0b0c");
  std::copy(salt13.begin(), salt13.end(), salt.begin());
  const auto info = from_hex("f0f1f2f3f4f5f6f7f8f9");
  // 42 is the RFC's output length L for this case.
  EXPECT_EQ(hex_of(hkdf_sha256(ikm, std::span<const std::uint8_t, 32>(salt), info, 42)),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
}

TEST(Hkdf, Rfc5869Case2) {
  const auto ikm = range_bytes(0x00, 0x50);
  // SHA-256 of the RFC's salt 0x60..0xaf.
  const auto salt = from_hex_array<32>("0dc83c2621029136107b9c5d597ce09974ffd44c6767b610367cf20b66b948ff");
  // 80 bytes of info, with an 82-byte output: two bytes more than two full 32-byte blocks.
  const auto info = range_bytes(0xb0, 0x100);
  EXPECT_EQ(hex_of(hkdf_sha256(ikm, std::span<const std::uint8_t, 32>(salt), info, 82)),
            "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c"
            "59045a99cac7827271cb41c65e590e09da3275600c2f09b8367793a9aca3db71"
            "cc30c58179ec3e87c14c01d5c1f3434f1d87");
}

TEST(Hkdf, Rfc5869Case3AbsentSaltAndEmptyInfo) {
  const auto ikm = from_hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b");
  const std::string expected = "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8";
  EXPECT_EQ(hex_of(hkdf_sha256(ikm, std::nullopt, {}, 42)), expected);
  // The absent salt and an explicit 32 zero bytes must agree, since HMAC pads an empty key to the
  // same zero block.
  const std::array<std::uint8_t, 32> zeros{};
  EXPECT_EQ(hex_of(hkdf_sha256(ikm, std::span<const std::uint8_t, 32>(zeros), {}, 42)), expected);
}

// HKDF expand emits blocks T(1), T(2)… that do not depend on the requested length, so a shorter
// output must equal the start of a longer one.
TEST(Hkdf, ShorterOutputsArePrefixesAndZeroIsEmpty) {
  const auto ikm = from_hex("00112233");
  const auto info = as_bytes("info");
  const auto l64 = hkdf_sha256(ikm, std::nullopt, info, 64);
  const auto l32 = hkdf_sha256(ikm, std::nullopt, info, 32);
  const auto l16 = hkdf_sha256(ikm, std::nullopt, info, 16);
  ASSERT_EQ(l64.size(), 64u);
  EXPECT_TRUE(std::equal(l32.begin(), l32.end(), l64.begin()));
  EXPECT_TRUE(std::equal(l16.begin(), l16.end(), l64.begin()));
  EXPECT_TRUE(hkdf_sha256(ikm, std::nullopt, info, 0).empty());
  // The bound itself is accepted and returns exactly that many bytes.
  EXPECT_EQ(hkdf_sha256(ikm, std::nullopt, info, kHkdfMaxLength).size(), kHkdfMaxLength);
}

TEST(HkdfDeathTest, LengthAboveTheBoundAborts) {
  const auto ikm = from_hex("00");
  // One byte past the bound does not return an error: hkdf_sha256 aborts with this message, which
  // EXPECT_DEATH checks in a child process.
  EXPECT_DEATH(hkdf_sha256(ikm, std::nullopt, {}, kHkdfMaxLength + 1), "HKDF expand failed despite length check");
}

// The two configuration keys; values computed with Python's cryptography HKDF.
TEST(ConfigKeys, FixedDerivationsFromTheProgramConstant) {
  // Neither derivation takes an argument, so these fixed 16-byte values pin the program constant
  // and the derivation inputs together.
  EXPECT_EQ(to_hex(derive_l2_key().span()), "16ef505e4ba44c2459b7ba96f4d47197");
  EXPECT_EQ(to_hex(derive_l2_hmac_key().span()), "9b828f49960a2f1c474a383e9afea512");
}

// ---- AES-GCM envelopes ----------------------------------------------------

// Test cases 2, 3, 14 and 15 of McGrew and Viega, "The Galois/Counter Mode of
// Operation" (empty AAD, 12-byte IV), opened as nonce || ciphertext || tag.
struct GcmVector {
  // All fields are hex text, decoded by from_hex at use.
  const char* name;
  const char* key;
  const char* iv;
  const char* plaintext;
  const char* ciphertext;
  const char* tag;
};
// The 64-byte plaintext shared by cases 3 and 15.
constexpr const char* kGcmPlain3 =
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
    "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255";
// With empty plaintext the envelope is only the 12-byte nonce and 16-byte tag, 28 bytes in all.
constexpr GcmVector kGcmVectors[] = {
    {"case2_aes128", "00000000000000000000000000000000", "000000000000000000000000", "00000000000000000000000000000000",
     "0388dace60b6a392f328c2b971b2fe78", "ab6e47d42cec13bdf53a67b21257bddf"},
    {"case3_aes128", "feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888", kGcmPlain3,
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
     "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091473f5985",
     "4d5c2af327cd64a62cf35abd2ba6fab4"},
    {"case13_aes256_empty", "0000000000000000000000000000000000000000000000000000000000000000",
     "000000000000000000000000", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
    {"case14_aes256", "0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
     "00000000000000000000000000000000", "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
    {"case15_aes256", "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
     kGcmPlain3,
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
     "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad",
     "b094dac5d93471bdec1a502270e3cc6c"},
};

class GcmKnownAnswer : public testing::TestWithParam<GcmVector> {};

TEST_P(GcmKnownAnswer, OpensThePublishedEnvelope) {
  const auto& v = GetParam();
  const auto key = from_hex(v.key);
  // Joining the hex parts before decoding gives the envelope layout that aead_decrypt expects.
  const auto envelope = from_hex(std::string(v.iv) + v.ciphertext + v.tag);
  auto opened = aead_decrypt(key, envelope);
  ASSERT_TRUE(opened) << opened.error().code;
  // For the empty case both sides are the empty string.
  EXPECT_EQ(hex_of(*opened), v.plaintext);
}

TEST_P(GcmKnownAnswer, SealsToThePublishedCiphertextUnderTheVectorNonce) {
  const auto& v = GetParam();
  const auto iv = from_hex(v.iv);
  // Every draw is answered with the vector's IV; copy_n reads out.size() bytes from iv, so this
  // holds only while a seal asks for no more than the 12 IV bytes.
  ScopedRandomSource fixed([&](std::span<std::uint8_t> out) -> RandomResult {
    std::copy_n(iv.begin(), out.size(), out.begin());
    return {};
  });
  auto sealed = aead_seal(from_hex(v.key), from_hex(v.plaintext));
  ASSERT_TRUE(sealed) << sealed.error().code;
  // An exact match shows the drawn nonce is placed first and nothing else random enters the
  // envelope.
  EXPECT_EQ(to_hex(*sealed), std::string(v.iv) + v.ciphertext + v.tag);
}

// Names each instance after its vector rather than an index.
INSTANTIATE_TEST_SUITE_P(McGrewViega, GcmKnownAnswer, testing::ValuesIn(kGcmVectors),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AeadOpen, ShortEnvelopeIsReportedBeforeTheKeyIsLookedAt) {
  // 27 bytes is one short of nonce plus tag; keys of every length, valid or not, give OL_0010, so
  // the envelope length is checked first.
  const std::vector<std::uint8_t> envelope(27);
  for (const std::size_t key_len : {0u, 16u, 24u, 32u}) {
    auto r = aead_decrypt(std::vector<std::uint8_t>(key_len), envelope);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), errors::OL_0010) << key_len;
  }
}

TEST(AeadOpen, KeyLengthOtherThan16Or32IsRefused) {
  // 28 bytes passes the length check, leaving key length as the only fault; 24 is refused even
  // though AES has a 192-bit size.
  const std::vector<std::uint8_t> envelope(28);
  for (const std::size_t key_len : {0u, 8u, 15u, 17u, 24u, 31u, 33u, 64u}) {
    auto r = aead_decrypt(std::vector<std::uint8_t>(key_len), envelope);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), errors::OL_0001) << key_len;
  }
}

TEST(AeadSeal, KeyLengthOtherThan16Or32IsRefusedBeforeDrawingANonce) {
  int draws = 0;
  // Counts calls only; no draw may happen because each key is refused first.
  ScopedRandomSource counting([&](std::span<std::uint8_t>) -> RandomResult {
    ++draws;
    return {};
  });
  for (const std::size_t key_len : {0u, 24u, 33u}) {
    auto r = aead_seal(std::vector<std::uint8_t>(key_len), as_bytes("x"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), errors::OL_0001) << key_len;
  }
  EXPECT_EQ(draws, 0);
}

TEST(AeadSeal, RandomSourceFailureIsOl0018) {
  // Any RandomError from the source surfaces from aead_seal as OL_0018.
  ScopedRandomSource failing([](std::span<std::uint8_t>) -> RandomResult { return RandomError{"no entropy"}; });
  auto r = aead_seal(std::vector<std::uint8_t>(16), as_bytes("secret"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), errors::OL_0018);
}

class AeadRoundTrip : public testing::TestWithParam<std::size_t> {
 protected:
  // The key length is the test parameter, 16 or 32, and every byte is 0x42.
  std::vector<std::uint8_t> key() const { return std::vector<std::uint8_t>(GetParam(), 0x42); }
};

TEST_P(AeadRoundTrip, EmptyPlaintextGivesTheShortestEnvelope) {
  auto sealed = aead_seal(key(), {});
  ASSERT_TRUE(sealed);
  // Empty plaintext gives nonce plus tag only.
  EXPECT_EQ(sealed->size(), kAeadMinEnvelope);
  auto opened = aead_decrypt(key(), *sealed);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->empty());
}

TEST_P(AeadRoundTrip, FreshNoncesGiveDifferentEnvelopesThatBothOpen) {
  const std::string plain = "the same plaintext";
  auto a = aead_seal(key(), as_bytes(plain));
  auto b = aead_seal(key(), as_bytes(plain));
  ASSERT_TRUE(a && b);
  // GCM ciphertext is as long as its plaintext, so the envelope is the fixed overhead plus 18.
  EXPECT_EQ(a->size(), kAeadMinEnvelope + plain.size());
  // No ScopedRandomSource here, so each seal draws a fresh nonce and the two envelopes differ.
  EXPECT_NE(*a, *b);
  for (const auto* env : {&*a, &*b}) {
    auto opened = aead_decrypt(key(), *env);
    ASSERT_TRUE(opened);
    EXPECT_EQ(as_text(*opened), plain);
  }
}

// Every bit of nonce, ciphertext and tag is flipped in turn: 35 bytes, so 280 opens, each of which
// must fail as OL_0003.
TEST_P(AeadRoundTrip, EveryFlippedBitFailsAuthentication) {
  auto sealed = aead_seal(key(), as_bytes("flip me"));
  ASSERT_TRUE(sealed);
  for (std::size_t byte = 0; byte < sealed->size(); ++byte) {
    for (int bit = 0; bit < 8; ++bit) {
      auto bad = *sealed;
      bad[byte] ^= static_cast<std::uint8_t>(1u << bit);
      auto r = aead_decrypt(key(), bad);
      ASSERT_FALSE(r) << byte << "/" << bit;
      EXPECT_EQ(r.error(), errors::OL_0003);
    }
  }
}

TEST_P(AeadRoundTrip, TheOtherKeySizeDoesNotOpen) {
  auto sealed = aead_seal(key(), as_bytes("sized"));
  ASSERT_TRUE(sealed);
  // The other size is also a valid key length, so the open gets past the key check and fails at
  // authentication.
  const std::size_t other = GetParam() == 16 ? 32 : 16;
  auto r = aead_decrypt(std::vector<std::uint8_t>(other, 0x42), *sealed);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), errors::OL_0003);
}

INSTANTIATE_TEST_SUITE_P(KeySizes, AeadRoundTrip, testing::Values(16u, 32u),
                         [](const auto& info) { return "key" + std::to_string(info.param); });

// 12 nonce bytes plus 20 body bytes give 32; capacity equal to size shows the output was sized
// once, not grown.
TEST(AeadSealOutput, JoinsNonceAndBodyInOneExactAllocation) {
  const std::array<std::uint8_t, 12> nonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const std::vector<std::uint8_t> body(20, 0xee);
  const auto out = aead_seal_output(nonce, body);
  EXPECT_EQ(out.size(), 32u);
  EXPECT_EQ(out.capacity(), 32u);
  EXPECT_TRUE(std::equal(nonce.begin(), nonce.end(), out.begin()));
  EXPECT_TRUE(std::equal(body.begin(), body.end(), out.begin() + 12));
}

// ---- Enrolment key decoding ----------------------------------------------

TEST(EnrollmentToken, TrimsWhiteSpaceAndTrailingPadding) {
  const std::string bare = "Zm9vYmE";  // "fooba"
  // Any number of trailing "=" are dropped, as is white space on either side, ASCII or Unicode.
  for (const std::string& pasted : {bare, " " + bare + "==\n", "\t\r\n" + bare + "=\r\n", bare + "=====",
                                   // U+00A0, U+2003 and U+3000 are Unicode white space too
                                   "\xc2\xa0" + bare + "\xe2\x80\x83", "\xe3\x80\x80" + bare + "\xe3\x80\x80"}) {
    auto d = decode_enrollment_token(pasted);
    ASSERT_TRUE(d) << pasted;
    EXPECT_EQ(as_text(*d), "fooba");
  }
}

TEST(EnrollmentToken, RefusesEverythingThatIsNotStrictBase64url) {
  // Each case must fail with OL_0011, never a partial decode.
  for (const std::string bad : {
           "Zm9v+mE",     // standard alphabet
           "Zm9v/mE",     //
           "Zm9=vYmE",    // "=" before the end
           "Zm9vY",       // length % 4 == 1
           "Zm9vYmF",     // non-zero unused bits
           "Zm9v YmE",    // inner blank
           " Zm9vYmE\n==",  // only trailing "=" go; the line feed before them stays
           "Zm9vYmE\x0b\xc3",  // malformed UTF-8 at the end is not trimmed
       }) {
    auto d = decode_enrollment_token(bad);
    ASSERT_FALSE(d) << bad;
    EXPECT_EQ(d.error(), errors::OL_0011) << bad;
  }
}

TEST(EnrollmentToken, DecodesAnyLengthIncludingEmpty) {
  // White space only trims to nothing and decodes to an empty success, not an error.
  auto d = decode_enrollment_token("  \n");
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->empty());
  // 43 unpadded characters carry 258 bits, 32 bytes with 2 unused bits that must be zero.
  auto k = decode_enrollment_token("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8");
  ASSERT_TRUE(k);
  EXPECT_EQ(hex_of(*k), "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
}

// ---- Hex ------------------------------------------------------------------

TEST(ParseHex16, AcceptsEitherCaseInTextOrder) {
  // Upper, lower and mixed case must give the same bytes in text order.
  for (const char* text : {"00112233445566778899aabbccddeeff", "00112233445566778899AABBCCDDEEFF",
                           "00112233445566778899aAbBcCdDeEfF"}) {
    auto r = parse_hex16(text);
    ASSERT_TRUE(r) << text;
    EXPECT_EQ(to_hex(r->span()), "00112233445566778899aabbccddeeff");
  }
}

TEST(ParseHex16, RefusesWrongLengthsBlanksAndNonDigits) {
  const std::string digits = "00112233445566778899aabbccddeeff";
  // Covers 31 and 33 digits, a blank at either end, one non-hex digit, a "0x" prefix that keeps
  // the length at 32, and empty text.
  for (const std::string& bad : {digits.substr(1), digits + "0", " " + digits, digits + " ", " " + digits.substr(1),
                                digits.substr(0, 31) + "g", "0x" + digits.substr(2), std::string(32, 'z'),
                                std::string("")}) {
    auto r = parse_hex16(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), errors::OL_0012) << bad;
  }
}

TEST(HexDigitValue, MapsExactlyTheTwentyTwoDigits) {
  int accepted = 0;
  for (int c = 0; c < 256; ++c) {
    auto v = hex_digit_value(static_cast<std::uint8_t>(c));
    if (!v) {
      EXPECT_EQ(v.error(), errors::OL_0012);
      continue;
    }
    ++accepted;
    // For letters, OR-ing 0x20 maps upper case onto lower case, so 'A' (0x41) becomes 'a' and
    // gives 10.
    const int expected = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    EXPECT_EQ(*v, expected) << c;
  }
  // 10 decimal digits plus a to f in both cases make 22; every other byte value must give OL_0012.
  EXPECT_EQ(accepted, 22);
}

// ---- Wiping -----------------------------------------------------------------

TEST(Zeroize16, OverwritesAllBytes) {
  std::array<std::uint8_t, 16> a{};
  // A non-zero fill, so an all-zero result can only come from zeroize_16.
  a.fill(0xab);
  zeroize_16(a);
  EXPECT_EQ(a, (std::array<std::uint8_t, 16>{}));
}

TEST(AgentKeysRelease, KeyFieldsReadAsZeroAndVaultIdStays) {
  // Placement new into raw storage keeps the bytes readable after the destructor runs, so what the
  // destructor leaves behind can be inspected.
  alignas(AgentKeys) unsigned char storage[sizeof(AgentKeys)];
  auto* keys = new (storage) AgentKeys;
  keys->l2.bytes.fill(0x11);
  keys->agent_id.bytes.fill(0x22);
  keys->device_id.bytes.fill(0x33);
  keys->l2_prefix.bytes.fill(0x44);
  keys->vault_id = 0x0123456789abcdefULL;
  // The destructor must zero l2, agent_id, device_id and the 8-byte l2_prefix while vault_id keeps
  // its value.
  std::destroy_at(keys);
  // The object's lifetime has ended, and an optimising compiler may take its
  // bytes as undefined from here on and fold the reads below; this barrier
  // says the bytes may have been written since, so they are read as they are.
  asm volatile("" : : "r"(storage) : "memory");

  auto zero_at = [&](std::size_t offset, std::size_t n) {
    return std::all_of(storage + offset, storage + offset + n, [](unsigned char b) { return b == 0; });
  };
  EXPECT_TRUE(zero_at(offsetof(AgentKeys, l2), 16));
  EXPECT_TRUE(zero_at(offsetof(AgentKeys, agent_id), 16));
  EXPECT_TRUE(zero_at(offsetof(AgentKeys, device_id), 16));
  EXPECT_TRUE(zero_at(offsetof(AgentKeys, l2_prefix), 8));
  std::uint64_t id = 0;
  // Read through memcpy, so the raw bytes need no aligned uint64_t access.
  std::memcpy(&id, storage + offsetof(AgentKeys, vault_id), sizeof id);
  EXPECT_EQ(id, 0x0123456789abcdefULL);
}

}  // namespace
}  // namespace ostrelan
