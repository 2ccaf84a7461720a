/*
 * Tests check a keyed SipHash-2-4 function against reference outputs, and a host-keyed leaf cache
 * that matches host strings byte for byte, keeps an entry's first insertion place when it is
 * replaced, and evicts the earliest-inserted host when a new host would go past its capacity. The
 * fixture gives every test a cache built with one fixed key and a default monotonic instant as the
 * base time. Leaves are fresh empty CertifiedKey objects, and the tests tell them apart only by
 * pointer identity.
 */
#include "ca/leaf_cache.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrelan {
namespace {

using std::chrono::seconds;

// Reference vectors of SipHash-2-4 (Aumasson and Bernstein): key 00..0f,
// messages 00 01 02 ... of the given length.
struct SipVector {
  std::size_t length;
  std::uint64_t hash;
};
constexpr SipVector kSipVectors[] = {
    {0, 0x726fdb47dd0e0e31ULL},
    {1, 0x74f839c593dc67fdULL},
    {15, 0xa129ca6149be45e5ULL},
};

TEST(SipHashTest, MatchesReferenceVectors) {
  const SipKey key{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
  for (const auto& v : kSipVectors) {
    std::vector<std::uint8_t> msg(v.length);
    // The message bytes count up from zero, so the length-0 vector hashes an empty message.
    for (std::size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(siphash24(key, msg), v.hash) << "length " << v.length;
  }
}

TEST(SipHashTest, DifferentKeysGiveDifferentHashes) {
  const std::vector<std::uint8_t> msg{'h', 'o', 's', 't'};
  // The two keys differ only in their second word, so a hash that ignored that word would fail
  // here.
  EXPECT_NE(siphash24({1, 2}, msg), siphash24({1, 3}, msg));
}

class LeafCacheTest : public ::testing::Test {
 protected:
  // Each call makes a new shared object, so two leaves compare unequal even though both are empty.
  static CertifiedKeyHandle leaf() { return std::make_shared<CertifiedKey>(); }

  LeafCache cache{SipKey{0x1234, 0x5678}};
  const MonotonicInstant t0{};
};

TEST_F(LeafCacheTest, FindsExactHostsOnly) {
  const auto a = leaf();
  EXPECT_EQ(cache.find("example.com"), nullptr);
  cache.insert("example.com", a, t0);

  const auto* hit = cache.find("example.com");
  ASSERT_NE(hit, nullptr);
  EXPECT_EQ(hit->leaf, a);
  EXPECT_EQ(hit->minted, t0);
  // No case folding and no trailing-dot removal.
  EXPECT_EQ(cache.find("Example.com"), nullptr);
  EXPECT_EQ(cache.find("example.com."), nullptr);
}

TEST_F(LeafCacheTest, ReplacingKeepsTheFirstInsertionPlace) {
  cache.insert("a", leaf(), t0);
  cache.insert("b", leaf(), t0);
  const auto newer = leaf();
  // Replacing an entry updates both the leaf and the minted time, but the host list below shows
  // that "a" stays first.
  cache.insert("a", newer, t0 + seconds(5));

  EXPECT_EQ(cache.hosts(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.find("a")->leaf, newer);
  EXPECT_EQ(cache.find("a")->minted, t0 + seconds(5));
}

TEST_F(LeafCacheTest, NewHostBeyondCapacityEvictsTheFirstInserted) {
  for (std::size_t i = 0; i < LeafCache::kMaxHosts; ++i) cache.insert("h" + std::to_string(i), leaf(), t0);
  ASSERT_EQ(cache.size(), LeafCache::kMaxHosts);
  // Minting the oldest host again does not move it to the back.
  cache.insert("h0", leaf(), t0 + seconds(1));
  ASSERT_EQ(cache.size(), LeafCache::kMaxHosts);

  const auto evicted_leaf = cache.find("h0")->leaf;
  // A strong copy is taken before the eviction so that the leaf can outlive the cache entry and
  // the weak pointer can observe it.
  std::weak_ptr<const CertifiedKey> watch = evicted_leaf;
  cache.insert("new", leaf(), t0 + seconds(2));

  EXPECT_EQ(cache.size(), LeafCache::kMaxHosts);
  EXPECT_EQ(cache.find("h0"), nullptr);
  ASSERT_NE(cache.find("new"), nullptr);
  const auto hosts = cache.hosts();
  EXPECT_EQ(hosts.front(), "h1");
  EXPECT_EQ(hosts.back(), "new");
  // The cache let go of the evicted leaf; a holder keeps it alive.
  EXPECT_FALSE(watch.expired());
  // A count of one means evicted_leaf is the only owner left, so the cache keeps no reference to
  // what it evicted.
  EXPECT_EQ(evicted_leaf.use_count(), 1);
}

}  // namespace
}  // namespace ostrelan
