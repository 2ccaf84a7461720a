// The leaf cache's reader/writer lock under many readers and writers at once:
// a writer sees no reader inside, readers see no half-made write.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "ca/ca_state.h"
#include "ca/striped_shared_mutex.h"
#include "support/temp_dir.h"

namespace ostrelan {
namespace {

TEST(StripedSharedMutexTest, WritersExcludeReadersOnEveryStripe) {
  StripedSharedMutex mutex;
  // Two plain fields a writer keeps equal; a reader that ever sees them differ
  // ran beside a writer. Plain on purpose, so ThreadSanitizer sees a race too.
  long a = 0;
  long b = 0;
  std::atomic<int> readers_inside{0};
  std::atomic<bool> overlap{false};
  std::atomic<long> torn{0};

  // More reader threads than stripes, so stripes are shared and all are used.
  constexpr int kReaders = static_cast<int>(StripedSharedMutex::kStripes) + 4;
  constexpr int kWriters = 3;
  constexpr int kRounds = 2000;
  std::vector<std::thread> threads;
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        std::shared_lock lock(mutex);
        readers_inside.fetch_add(1);
        if (a != b) torn.fetch_add(1);
        readers_inside.fetch_sub(1);
      }
    });
  }
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds / 4; ++i) {
        std::unique_lock lock(mutex);
        if (readers_inside.load() != 0) overlap = true;
        ++a;
        std::this_thread::yield();
        ++b;
      }
    });
  }
  for (auto& t : threads) t.join();

  EXPECT_FALSE(overlap.load());
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(a, kWriters * (kRounds / 4));
  EXPECT_EQ(a, b);
}

TEST(StripedSharedMutexTest, TryLockFailsWhileAnyReaderHoldsAStripeAndLeavesNothingHeld) {
  StripedSharedMutex mutex;
  std::atomic<bool> reading{false};
  std::atomic<bool> release{false};
  std::thread reader([&] {
    std::shared_lock lock(mutex);
    reading = true;
    while (!release.load()) std::this_thread::yield();
  });
  while (!reading.load()) std::this_thread::yield();
  EXPECT_FALSE(mutex.try_lock());
  // The stripes a failed try_lock took are given back: readers still enter.
  EXPECT_TRUE(mutex.try_lock_shared());
  mutex.unlock_shared();
  release = true;
  reader.join();
  EXPECT_TRUE(mutex.try_lock());
  EXPECT_FALSE(mutex.try_lock_shared());
  mutex.unlock();
}

std::string common_name(const CertifiedKey& leaf) {
  char cn[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(leaf.leaf()), NID_commonName, cn, sizeof cn);
  return cn;
}

// Hits and misses of the leaf cache on many threads: each leaf names its host.
TEST(StripedSharedMutexTest, LeafCacheUnderConcurrentHitsAndMisses) {
  test::TempDir dir;
  auto ca = load_or_create_ca(dir.path());
  ASSERT_TRUE(ca) << ca.error().display();
  constexpr int kThreads = 8;
  constexpr int kHosts = 12;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        const std::string host = "h" + std::to_string((t + i) % kHosts) + ".example";
        auto leaf = mint_leaf_cert(**ca, host);
        if (!leaf) {
          ++wrong;
          continue;
        }
        if (common_name(**leaf) != host) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ((*ca)->cached_hosts().size(), static_cast<std::size_t>(kHosts));
  // Two threads missing one host at once both mint it and the later insert
  // wins; once they are done, every host is a hit.
  for (int h = 0; h < kHosts; ++h) {
    const std::string host = "h" + std::to_string(h) + ".example";
    auto first = mint_leaf_cert(**ca, host);
    auto second = mint_leaf_cert(**ca, host);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, *second) << host;
    EXPECT_EQ(common_name(**first), host);
  }
}

}  // namespace
}  // namespace ostrelan
