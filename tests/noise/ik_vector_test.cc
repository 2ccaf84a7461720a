// The IK handshake of a published Noise test vector (cacophony set,
// Noise_IK_25519_AESGCM_SHA256) run through our symmetric state, on both sides.
#include <gtest/gtest.h>

#include "noise/symmetric_state.h"
#include "support/hex.h"

namespace ostrelan {
namespace {

using test::from_hex;
using test::from_hex_array;
using test::to_hex;

// Hex inputs and expected outputs of the published vector, compared byte for byte.
constexpr const char* kPrologue = "4a6f686e2047616c74";
constexpr const char* kInitStatic = "e61ef9919cde45dd5f82166404bd08e38bceb5dfdfded0a34c8df7ed542214d1";
constexpr const char* kInitEphemeral = "893e28b9dc6ca8d611ab664754b8ceb7bac5117349a4439a6b0569da977c464a";
constexpr const char* kInitRemoteStatic = "31e0303fd6418d2f8c0e78b91f22e8caed0fbe48656dcf4767e4834f701b8f62";
constexpr const char* kRespStatic = "4a3acbfdb163dec651dfa3194dece676d437029c62a408b4c5ea9114246e4893";
constexpr const char* kRespEphemeral = "bbdb4cdbd309f1a1f2e1456967fe288cadd6f712d65dc7b7793d5e63da6b375b";
constexpr const char* kHandshakeHash = "669c8640d9e42a3cda2f232f78597ceefb01daa6e3df81181ccce6fc6b5026bf";
constexpr const char* kPayload1 = "4c756477696720766f6e204d69736573";
// 224 hex characters make 112 bytes: the ephemeral key (32), the encrypted static key (32 plus a
// 16-byte tag) and the payload (16 plus a 16-byte tag).
constexpr const char* kCiphertext1 =
    "ca35def5ae56cec33dc2036731ab14896bc4c75dbb07a61f879f8e3afa4c7944"
    "4e417bc55c7a8166c993356c1be41ef67818a292426f301556c7f26b21d25ddb"
    "097153891a9a956cff47b83e63ad8d701c1342c209cff1ca5ecd43402762ac24"
    "9e3bd3a4c0a145fe07cb5dae28ea13a3";
constexpr const char* kPayload2 = "4d757272617920526f746862617264";
// 126 hex characters make 63 bytes: the 32-byte ephemeral key, the 15-byte payload and its 16-byte
// tag.
constexpr const char* kCiphertext2 =
    "95ebc60d2b1fa672c1f46a8aa265ef51bfe38e7ccb39ec5be34069f144808843"
    "af2ccf9972e22afc67aeafcd25162f7f98c363b7762e3e4cb7d272e39f27a5";

using Bytes = std::vector<std::uint8_t>;

// Appends raw bytes; each message is built in the order its tokens produce them.
void append(Bytes& out, std::span<const std::uint8_t> more) { out.insert(out.end(), more.begin(), more.end()); }

void mix_dh(SymmetricState& st, std::span<const std::uint8_t, 32> priv, std::span<const std::uint8_t, 32> pub) {
  auto shared = noise_dh(priv, pub);
  ASSERT_TRUE(shared) << shared.error().code;
  noise_mix_key(st, shared->span());
}

// Both sides start from an identical state, so each later mix must happen in the same order on
// both sides for their hashes to stay equal.
class IkVector : public testing::Test {
 protected:
  void SetUp() override {
    // Both sides hash the same protocol name, prologue and responder static key before any message
    // is sent.
    for (SymmetricState* st : {&initiator, &responder}) {
      *st = noise_initialize_symmetric(kNoiseProtocolName);
      noise_mix_hash(*st, from_hex(kPrologue));
      noise_mix_hash(*st, resp_static_pub);  // pre-message: <- s
    }
  }

  const X25519Key init_s{from_hex_array<32>(kInitStatic)};
  const X25519Key init_e{from_hex_array<32>(kInitEphemeral)};
  const X25519Key resp_s{from_hex_array<32>(kRespStatic)};
  const X25519Key resp_e{from_hex_array<32>(kRespEphemeral)};
  // Declared after resp_s, because members are initialised in declaration order and this one is
  // computed from it; SetUp reads it after construction.
  const X25519Public resp_static_pub = x25519_public_key(resp_s.span());
  SymmetricState initiator;
  SymmetricState responder;
};

TEST_F(IkVector, BothMessagesAndTheHandshakeHashMatchByteForByte) {
  // Checks that our public-key derivation gives the vector's remote static key before anything
  // depends on it.
  ASSERT_EQ(to_hex(resp_static_pub), kInitRemoteStatic);

  // -> e, es, s, ss, payload
  Bytes msg1;
  const X25519Public init_e_pub = x25519_public_key(init_e.span());
  append(msg1, init_e_pub);
  noise_mix_hash(initiator, init_e_pub);
  mix_dh(initiator, init_e.span(), resp_static_pub);
  const X25519Public init_s_pub = x25519_public_key(init_s.span());
  auto enc_s = noise_encrypt_and_hash(initiator, init_s_pub);
  ASSERT_TRUE(enc_s);
  append(msg1, *enc_s);
  mix_dh(initiator, init_s.span(), resp_static_pub);
  auto enc_p1 = noise_encrypt_and_hash(initiator, from_hex(kPayload1));
  ASSERT_TRUE(enc_p1);
  append(msg1, *enc_p1);
  EXPECT_EQ(to_hex(msg1), kCiphertext1);

  // The responder opens message 1.
  const auto re = std::span<const std::uint8_t>(msg1).first<32>();
  noise_mix_hash(responder, re);
  mix_dh(responder, resp_s.span(), re);
  // Bytes 32 to 79 are the encrypted static key: 32 bytes of key plus the 16-byte tag.
  auto rs = noise_decrypt_and_hash(responder, std::span<const std::uint8_t>(msg1).subspan(32, 48));
  ASSERT_TRUE(rs) << rs.error().code;
  ASSERT_EQ(rs->size(), 32u);
  // Copies the decrypted key into a fixed 32-byte array through a hex round trip.
  const X25519Public rs_pub = from_hex_array<32>(to_hex(*rs));
  EXPECT_EQ(rs_pub, init_s_pub);
  // ss: the responder pairs its static key with the initiator's, which gives the same secret as
  // the initiator's own ss mix.
  mix_dh(responder, resp_s.span(), rs_pub);
  // Everything from byte 80 on is the payload with its tag.
  auto p1 = noise_decrypt_and_hash(responder, std::span<const std::uint8_t>(msg1).subspan(80));
  ASSERT_TRUE(p1) << p1.error().code;
  EXPECT_EQ(to_hex(*p1), kPayload1);

  // <- e, ee, se, payload
  Bytes msg2;
  const X25519Public resp_e_pub = x25519_public_key(resp_e.span());
  append(msg2, resp_e_pub);
  noise_mix_hash(responder, resp_e_pub);
  // ee, then se: on this side se pairs the responder's ephemeral with the initiator's static key,
  // which is the same secret the initiator gets from its static key and the responder's ephemeral.
  mix_dh(responder, resp_e.span(), re);
  mix_dh(responder, resp_e.span(), rs_pub);
  auto enc_p2 = noise_encrypt_and_hash(responder, from_hex(kPayload2));
  ASSERT_TRUE(enc_p2);
  append(msg2, *enc_p2);
  EXPECT_EQ(to_hex(msg2), kCiphertext2);

  // The initiator opens message 2.
  const auto re2 = std::span<const std::uint8_t>(msg2).first<32>();
  noise_mix_hash(initiator, re2);
  mix_dh(initiator, init_e.span(), re2);
  mix_dh(initiator, init_s.span(), re2);
  auto p2 = noise_decrypt_and_hash(initiator, std::span<const std::uint8_t>(msg2).subspan(32));
  ASSERT_TRUE(p2) << p2.error().code;
  EXPECT_EQ(to_hex(*p2), kPayload2);

  // Both final hashes must equal the vector's, which covers every mix on each side.
  EXPECT_EQ(to_hex(initiator.h), kHandshakeHash);
  EXPECT_EQ(to_hex(responder.h), kHandshakeHash);
}

}  // namespace
}  // namespace ostrelan
