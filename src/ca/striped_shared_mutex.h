// A reader/writer lock whose readers do not share one cache line: each
// thread takes the shared side of one stripe of its own, and a writer takes
// every stripe, in order. Lookups on many threads then run side by side
// instead of taking turns on a single lock word; writing costs a little more.
// Meets SharedMutex, so std::shared_lock and std::unique_lock take it.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <new>
#include <shared_mutex>

namespace ostrelan {

class StripedSharedMutex {
 public:
  static constexpr std::size_t kStripes = 16;

  void lock() {
    for (auto& s : stripes_) s.mutex.lock();
  }
  void unlock() {
    for (auto it = stripes_.rbegin(); it != stripes_.rend(); ++it) it->mutex.unlock();
  }
  bool try_lock() {
    for (std::size_t i = 0; i < kStripes; ++i) {
      if (!stripes_[i].mutex.try_lock()) {
        while (i-- > 0) stripes_[i].mutex.unlock();
        return false;
      }
    }
    return true;
  }

  // A thread always lands on the same stripe, so unlock_shared finds the one
  // lock_shared took.
  void lock_shared() { stripes_[this_thread_stripe()].mutex.lock_shared(); }
  bool try_lock_shared() { return stripes_[this_thread_stripe()].mutex.try_lock_shared(); }
  void unlock_shared() { stripes_[this_thread_stripe()].mutex.unlock_shared(); }

 private:
  static std::size_t this_thread_stripe() {
    static std::atomic<std::size_t> next{0};
    thread_local const std::size_t stripe = next.fetch_add(1, std::memory_order_relaxed) % kStripes;
    return stripe;
  }

  struct alignas(64) Stripe {
    std::shared_mutex mutex;
  };
  std::array<Stripe, kStripes> stripes_;
};

}  // namespace ostrelan
