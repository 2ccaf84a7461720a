/*
 * Tests the Noise symmetric state and the X25519 layer under it: building the state from the
 * protocol name, MixHash, the nonce layout, EncryptAndHash and DecryptAndHash, key chaining
 * through ck, wiping of key bytes, and X25519 against fixed vectors. A state gets a cipher key
 * only through noise_mix_key. Until then both cipher calls fail without touching the state. Each
 * successful cipher call mixes its ciphertext into h and raises n, so two peers stay in step only
 * while they process the same messages in the same order.
 */
#include "noise/symmetric_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "core/primitives.h"
#include "support/hex.h"

namespace ostrelan {
namespace {

using test::from_hex;
using test::from_hex_array;
using test::to_hex;

using Key32 = std::array<std::uint8_t, 32>;

// Builds the expected starting value of h and ck: the protocol name copied into the front of a
// zeroed 32-byte array. With the 28-byte name checked below, the last 4 bytes stay zero.
std::array<std::uint8_t, 32> name_block() {
  std::array<std::uint8_t, 32> b{};
  std::copy(kNoiseProtocolName.begin(), kNoiseProtocolName.end(), b.begin());
  return b;
}

// True when needle occurs as one contiguous run anywhere in haystack, by std::search. An empty
// needle always counts as found.
bool contains(std::span<const std::uint8_t> haystack, std::span<const std::uint8_t> needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

// A state that has mixed the same key as its peer.
SymmetricState keyed_state(std::uint8_t seed = 7) {
  SymmetricState st = noise_initialize_symmetric(kNoiseProtocolName);
  Key32 ikm{};
  // Every byte of the key material is the seed, so two calls with the same seed give states with
  // identical ck, k, h and n, which is what lets a test stand one up as the other's peer.
  ikm.fill(seed);
  noise_mix_key(st, ikm);
  return st;
}

// ---- InitializeSymmetric, MixHash, nonces ---------------------------------

TEST(SymmetricState, InitialiseHoldsTheNamePaddedWithZeros) {
  const SymmetricState st = noise_initialize_symmetric(kNoiseProtocolName);
  // Pinning the length at 28 makes the padding check meaningful: a name of 32 bytes or more would
  // leave no zero bytes to see.
  EXPECT_EQ(kNoiseProtocolName.size(), 28u);
  EXPECT_EQ(st.h, name_block());
  EXPECT_EQ(st.ck.bytes, name_block());
  // No cipher key exists before the first MixKey, so the cipher operations must refuse, as the
  // next test shows.
  EXPECT_FALSE(st.k.has_value());
  EXPECT_EQ(st.n, 0u);
}

TEST(SymmetricState, MixHashIsSha256OfHashAndData) {
  SymmetricState st = noise_initialize_symmetric(kNoiseProtocolName);
  // SHA-256 of the name block followed by "abc", from Python's hashlib.
  noise_mix_hash(st, as_bytes("abc"));
  // Expected digest computed outside this code; the state's h must become SHA-256 over the
  // previous h followed by the data.
  EXPECT_EQ(to_hex(st.h), "8643c6e06291dad46517d008d54ecbcc8ff06736124035582873cd5d0e13b5c5");
}

TEST(NoiseNonce, FourZeroBytesThenTheCounterBigEndian) {
  // Nonces are 12 bytes: four zero bytes, then the 64-bit counter big-endian. For example,
  // 0x0102030405060708 yields bytes 01 to 08 in that order after the zeros, and ~0 shows all 64
  // bits kept.
  EXPECT_EQ(to_hex(noise_nonce(0)), "000000000000000000000000");
  EXPECT_EQ(to_hex(noise_nonce(1)), "000000000000000000000001");
  EXPECT_EQ(to_hex(noise_nonce(0x0102030405060708ULL)), "000000000102030405060708");
  EXPECT_EQ(to_hex(noise_nonce(~0ULL)), "00000000ffffffffffffffff");
}

// ---- Cipher operations -----------------------------------------------------

TEST(SymmetricState, NoCipherKeyIsABugNotAPassThrough) {
  // Both an empty and a non-empty plaintext must fail, so an empty message gets no pass-through
  // either.
  for (const std::string plain : {"", "payload"}) {
    SymmetricState st = noise_initialize_symmetric(kNoiseProtocolName);
    const auto h_before = st.h;
    auto e = noise_encrypt_and_hash(st, as_bytes(plain));
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error(), errors::OL_0005);
    // The input is sized plaintext plus a 16-byte tag, so its length alone is acceptable and the
    // refusal comes from the missing key.
    auto d = noise_decrypt_and_hash(st, std::vector<std::uint8_t>(plain.size() + 16));
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error(), errors::OL_0005);
    // A refused call mixes nothing and leaves the nonce at 0.
    EXPECT_EQ(st.h, h_before);
    EXPECT_EQ(st.n, 0u);
  }
}

TEST(SymmetricState, EmptyPlaintextGivesJustTheTagAndStillMixesIt) {
  SymmetricState st = keyed_state();
  const auto h_before = st.h;
  // An empty plaintext still produces the 16-byte tag, and that tag is mixed into h while n goes
  // from 0 to 1.
  auto ct = noise_encrypt_and_hash(st, {});
  ASSERT_TRUE(ct);
  EXPECT_EQ(ct->size(), 16u);
  EXPECT_NE(st.h, h_before);
  EXPECT_EQ(st.n, 1u);
}

TEST(SymmetricState, PeerWithTheSameTranscriptDecrypts) {
  SymmetricState alice = keyed_state();
  SymmetricState bob = keyed_state();
  // Three messages under nonces 0, 1 and 2, the last one empty. After each, both sides have mixed
  // the same ciphertext, so their h and n must match.
  for (const std::string msg : {"first", "second, under nonce 1", ""}) {
    auto ct = noise_encrypt_and_hash(alice, as_bytes(msg));
    ASSERT_TRUE(ct);
    auto pt = noise_decrypt_and_hash(bob, *ct);
    ASSERT_TRUE(pt) << pt.error().code;
    EXPECT_EQ(as_text(*pt), msg);
    EXPECT_EQ(alice.h, bob.h);
    EXPECT_EQ(alice.n, bob.n);
  }
}

TEST(SymmetricState, OneBitOfDifferenceInHFailsAndLeavesTheStateAlone) {
  SymmetricState alice = keyed_state();
  auto ct = noise_encrypt_and_hash(alice, as_bytes("bound to the transcript"));
  ASSERT_TRUE(ct);
  // Stepping by 37 flips bits 0, 37, 74, 111, 148, 185 and 222. These sit in bytes 0, 4, 9, 13,
  // 18, 23 and 27, so the check covers all of h, not only its start.
  for (std::size_t bit = 0; bit < 256; bit += 37) {
    SymmetricState bob = keyed_state();
    // The ciphertext was made under alice's h. A one-bit change in bob's h makes authentication
    // fail, which shows that h enters the tag check.
    bob.h[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    const auto h_before = bob.h;
    auto pt = noise_decrypt_and_hash(bob, *ct);
    ASSERT_FALSE(pt) << bit;
    EXPECT_EQ(pt.error(), errors::OL_0003);
    // A failed decryption must leave h unmixed and n unadvanced, so the peer can still take the
    // right message next.
    EXPECT_EQ(bob.h, h_before);
    EXPECT_EQ(bob.n, 0u);
  }
}

TEST(SymmetricState, AlteredCiphertextOrTagFails) {
  SymmetricState alice = keyed_state();
  auto ct = noise_encrypt_and_hash(alice, as_bytes("x"));
  ASSERT_TRUE(ct);
  // Flips the top bit of each byte in turn: the one ciphertext byte and all 16 tag bytes. A fresh
  // bob each time keeps his nonce at 0, matching the one alice used.
  for (std::size_t i = 0; i < ct->size(); ++i) {
    SymmetricState bob = keyed_state();
    auto bad = *ct;
    bad[i] ^= 0x80;
    auto pt = noise_decrypt_and_hash(bob, bad);
    ASSERT_FALSE(pt) << i;
    EXPECT_EQ(pt.error(), errors::OL_0003);
  }
}

// The second MixKey starts from the ck that the first one left. The expected
// values are the Noise HKDF written out with Python's hmac module:
// t = HMAC(ck, ikm), ck' = HMAC(t, 01), k' = HMAC(t, ck' || 02).
TEST(SymmetricState, TwoMixKeysChainThroughCk) {
  SymmetricState st = noise_initialize_symmetric(kNoiseProtocolName);
  Key32 a{}, b{};
  a.fill(1);
  b.fill(2);
  noise_mix_key(st, a);
  EXPECT_EQ(to_hex(st.ck.bytes), "6448c7f045515d6aa4d09ed77c42da0ac78d710055c9644b401149e2a44de354");
  EXPECT_EQ(to_hex(st.k->bytes), "1473329b0e70af30e1b9de714943f39be910674bc7a511117964c4126c17d014");
  EXPECT_EQ(st.n, 0u);

  // Raising n to 1 first makes the reset to 0 after the next MixKey visible.
  ASSERT_TRUE(noise_encrypt_and_hash(st, as_bytes("bump n")));
  EXPECT_EQ(st.n, 1u);
  // Starts from the ck checked above, so the expected values below depend on both MixKeys in this
  // order.
  noise_mix_key(st, b);
  EXPECT_EQ(to_hex(st.ck.bytes), "dd022c01f0cdf6f57a540da4513856b35a768495132a21bb1c8182d36226218f");
  EXPECT_EQ(to_hex(st.k->bytes), "9e4b0740587e95c84473168ca681a5747680c20635e76ef32eaedeaf613dd5fc");
  EXPECT_EQ(st.n, 0u);
}

// ---- Wiping ------------------------------------------------------------------

TEST(SymmetricStateWipe, MixKeyLeavesNoOldKeyInTheState) {
  SymmetricState st = keyed_state(3);
  const auto old_ck = st.ck.bytes;
  const auto old_k = st.k->bytes;
  Key32 ikm{};
  ikm.fill(9);
  noise_mix_key(st, ikm);
  // Views the whole object representation of the state as bytes. After MixKey, neither the old ck
  // nor the old k may appear anywhere in it.
  const std::span<const std::uint8_t> memory(reinterpret_cast<const std::uint8_t*>(&st), sizeof st);
  EXPECT_FALSE(contains(memory, old_ck));
  EXPECT_FALSE(contains(memory, old_k));
}

TEST(SymmetricStateWipe, ReleaseZerosCkAndKButNotH) {
  // Raw aligned storage with placement new lets the test read the bytes after the destructor has
  // run, since nothing frees the storage.
  alignas(SymmetricState) unsigned char storage[sizeof(SymmetricState)];
  auto* st = new (storage) SymmetricState(keyed_state(5));
  // Member offsets are taken before destruction, while ck, k and h can still be reached through
  // the object.
  const std::size_t ck_at = static_cast<std::size_t>(reinterpret_cast<unsigned char*>(st->ck.data()) - storage);
  const std::size_t k_at = static_cast<std::size_t>(reinterpret_cast<unsigned char*>(st->k->data()) - storage);
  const std::size_t h_at = static_cast<std::size_t>(reinterpret_cast<unsigned char*>(st->h.data()) - storage);
  // Copy of h kept so its bytes can be compared after destruction.
  const auto h = st->h;
  // Runs only the destructor. ck and k must read as zeros afterwards, while h keeps its value.
  std::destroy_at(st);
  auto zero = [&](std::size_t at) { return std::all_of(storage + at, storage + at + 32, [](auto b) { return b == 0; }); };
  EXPECT_TRUE(zero(ck_at));
  EXPECT_TRUE(zero(k_at));
  EXPECT_EQ(std::memcmp(storage + h_at, h.data(), 32), 0);
}

// ---- X25519 -------------------------------------------------------------------

// RFC 7748, section 5.2. The second u-coordinate has bit 255 set, which must be ignored.
struct X25519Vector {
  const char* scalar;
  const char* u;
  const char* out;
};
// Each entry is a scalar, a u-coordinate and the expected output, all as hex.
constexpr X25519Vector kRfc7748[] = {
    {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
     "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
     "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
    {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
     "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
     "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
};

TEST(X25519, Rfc7748FunctionVectors) {
  for (const auto& v : kRfc7748) {
    const auto scalar = from_hex_array<32>(v.scalar);
    const auto u = from_hex_array<32>(v.u);
    auto out = noise_dh(scalar, u);
    ASSERT_TRUE(out) << out.error().code;
    EXPECT_EQ(to_hex(out->span()), v.out);
  }
}

TEST(X25519, Rfc7748IteratedOnceAndAThousandTimes) {
  // Iteration: each round computes dh(k, u), then u takes the old k and k takes the result. That
  // order matters, since overwriting k first would lose the value u needs. The value is checked
  // after round 1 and after round 1000.
  Key32 k = from_hex_array<32>("0900000000000000000000000000000000000000000000000000000000000000");
  Key32 u = k;
  for (int i = 1; i <= 1000; ++i) {
    auto r = noise_dh(k, u);
    ASSERT_TRUE(r) << i;
    u = k;
    k = r->bytes;
    if (i == 1) {
      EXPECT_EQ(to_hex(k), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
    }
  }
  EXPECT_EQ(to_hex(k), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

// RFC 7748, section 6.1.
TEST(X25519, Rfc7748DiffieHellman) {
  const auto alice = from_hex_array<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const auto bob = from_hex_array<32>("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  // Each side derives its public key and runs DH with the other's. Both results must equal the
  // fixed shared value and each other.
  const auto alice_pub = x25519_public_key(alice);
  const auto bob_pub = x25519_public_key(bob);
  EXPECT_EQ(to_hex(alice_pub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(to_hex(bob_pub), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  auto ab = noise_dh(alice, bob_pub);
  auto ba = noise_dh(bob, alice_pub);
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(to_hex(ab->span()), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(ab->bytes, ba->bytes);
}

TEST(X25519, Bit255OfThePeerKeyIsIgnored) {
  const auto alice = from_hex_array<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  auto bob_pub = from_hex_array<32>("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  // Byte 31's top bit is bit 255 of the little-endian coordinate. The result must equal the one
  // from the unaltered key.
  bob_pub[31] |= 0x80;
  auto r = noise_dh(alice, bob_pub);
  ASSERT_TRUE(r);
  EXPECT_EQ(to_hex(r->span()), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
}

TEST(X25519, UnclampedPrivateKeysAreClamped) {
  auto alice = from_hex_array<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const auto pub = x25519_public_key(alice);
  alice[0] |= 0x07;   // cleared by clamping
  alice[31] ^= 0xc0;  // top bit cleared, next bit set by clamping
  // Equality holds only because the changed bits are exactly the ones that clamping overwrites
  // inside x25519_public_key.
  EXPECT_EQ(x25519_public_key(alice), pub);
}

// Points of small order (RFC 7748, section 6.1): zero, one, the two points of
// order 8, and p-1, p, p+1. Each also with bit 255 set, which is ignored.
constexpr const char* kLowOrder[] = {
    "0000000000000000000000000000000000000000000000000000000000000000",
    "0100000000000000000000000000000000000000000000000000000000000000",
    "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
    "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
};

TEST(X25519, LowOrderPeerKeysAreRefused) {
  const auto priv = from_hex_array<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  // Seven points each tried without and with bit 255 set, 14 calls in all. Every one must fail
  // with the same code and user message.
  for (const char* hex : kLowOrder) {
    for (const bool top_bit : {false, true}) {
      auto peer = from_hex_array<32>(hex);
      if (top_bit) peer[31] |= 0x80;
      auto r = noise_dh(priv, peer);
      ASSERT_FALSE(r) << hex << " top bit " << top_bit;
      EXPECT_EQ(r.error(), errors::OL_0027);
      EXPECT_EQ(r.error().user_msg, "The server's key is not valid. Nothing was sent.");
    }
  }
}

// The gate call keeps one object per private key and per peer key for all of
// its DHs: each DH must still be the one with the peer it names, a refused
// peer must not poison the next DH, and the answers must match RFC 7748.
TEST(X25519, OneKeyObjectDerivesWithEachPeerInTurn) {
  const auto alice = from_hex_array<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const auto bob = from_hex_array<32>("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  // Import accepts the low-order point too. Its refusal comes from the DH call, checked below.
  auto bob_pub = X25519PeerKey::import(x25519_public_key(bob));
  auto low_order = X25519PeerKey::import(from_hex_array<32>(kLowOrder[2]));
  auto rfc_u = X25519PeerKey::import(from_hex_array<32>(kRfc7748[0].u));
  ASSERT_TRUE(bob_pub && low_order && rfc_u);

  X25519PrivateKey key(alice);
  EXPECT_EQ(to_hex(key.public_key()), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  // Two rounds alternate an accepted and a refused peer, so a refusal in round 0 must leave round
  // 1's accepted result unchanged.
  for (int round = 0; round < 2; ++round) {
    auto ab = key.dh(*bob_pub);
    ASSERT_TRUE(ab) << round;
    EXPECT_EQ(to_hex(ab->span()), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
    auto refused = key.dh(*low_order);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), errors::OL_0027);
  }
  // Another private key with the same peer object; and the first key with a
  // third peer, checked against the one-off form.
  X25519PrivateKey other(from_hex_array<32>(kRfc7748[0].scalar));
  auto vector_out = other.dh(*rfc_u);
  ASSERT_TRUE(vector_out);
  EXPECT_EQ(to_hex(vector_out->span()), kRfc7748[0].out);
  // The reused key object with a third peer must give exactly the bytes of the one-off noise_dh
  // with the same inputs.
  auto third = key.dh(*rfc_u);
  auto one_off = noise_dh(alice, from_hex_array<32>(kRfc7748[0].u));
  ASSERT_TRUE(third && one_off);
  EXPECT_EQ(third->bytes, one_off->bytes);
}

}  // namespace
}  // namespace ostrelan
