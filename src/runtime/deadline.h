// Time limits on the road, all written the same way.
//
// A Deadline belongs to the operation it bounds and promises three things:
// - When it passes, its `end` runs once, on the owner's strand, and ends that
//   operation for certain: `end` closes or aborts the stream (or socket) the
//   operation waits on, which completes every pending wait and every later
//   one. A cancellation signal alone is no such end: it reaches only a wait
//   pending at that instant, and misses one that starts after it.
// - It ends with its owner. Disarmed or destroyed, it never runs `end`, not
//   even from a handler that was already queued, and it keeps nothing of its
//   owner alive: its handlers hold only a weak reference to its own state.
// - Only progress moves it (`extend`); it never re-arms on its own. The owner
//   asks `expired()` afterwards and turns it into its timeout answer or line.
//
// A limit whose progress can only be seen by looking (a write the peer is
// slow to take) is `watch`ed: every period it asks whether the operation is
// stalled, and ends it the first time the answer is yes.
//
// Every handler runs on the executor given at construction, which must be
// the owner's strand; every call is made there too.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace ostrelan {

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;
  using End = std::function<void()>;

  // Unarmed: arm it with arm_at, extend or watch.
  Deadline(const boost::asio::any_io_executor& ex, End end);
  // Armed for now + `limit` (a limit too large to add never passes).
  Deadline(const boost::asio::any_io_executor& ex, Clock::duration limit, End end);
  // Armed for `at`; the maximum never passes.
  Deadline(const boost::asio::any_io_executor& ex, Clock::time_point at, End end);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  void arm_at(Clock::time_point at);
  // Progress: the limit now runs from now.
  void extend(Clock::duration limit);
  // A sampled limit: every `period`, `stalled` is asked (on the strand).
  void watch(Clock::duration period, std::function<bool()> stalled);
  // No longer passes, until armed again; its timer is let go, and a wait
  // already queued does nothing.
  void disarm();
  // Whether it passed and ran `end`.
  bool expired() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// now + d, saturating at the maximum instead of overflowing.
Deadline::Clock::time_point saturating_after(Deadline::Clock::time_point now, Deadline::Clock::duration d);

// An event on one strand, not a limit: its owner's code sets it once, and
// every wait for it, pending or later, completes then.
class Latch {
 public:
  explicit Latch(const boost::asio::any_io_executor& ex);
  void set();
  bool is_set() const { return set_; }
  boost::asio::awaitable<void> wait();

 private:
  boost::asio::steady_timer timer_;
  bool set_ = false;
};

}  // namespace ostrelan
