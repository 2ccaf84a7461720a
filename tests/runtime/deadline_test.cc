// What every limit of the road relies on: a Deadline ends its operation once,
// moves only with progress, and ends with its owner even when its expiry was
// already on its way.
#include "runtime/deadline.h"

#include <chrono>
#include <optional>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace ostrelan {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = Deadline::Clock;

// Two limits pass in the same wake-up and the first one's end does away with
// the other, as a tunnel's last step does away with its write watch: the
// other's expiry, already queued, ends nothing, and nothing is left to run.
TEST(Deadline, AnExpiryAlreadyQueuedEndsNothingOnceItsOwnerIsGone) {
  asio::io_context io;
  int ends = 0;
  std::optional<Deadline> a, b;
  const auto at = Clock::now() + 5ms;
  a.emplace(io.get_executor(), at, [&] {
    ++ends;
    b.reset();
  });
  b.emplace(io.get_executor(), at, [&] {
    ++ends;
    a.reset();
  });
  std::this_thread::sleep_until(at + 20ms);
  io.run_for(5s);
  EXPECT_EQ(ends, 1);
  EXPECT_TRUE(io.stopped());  // ran out of work: nothing re-armed
}

// The wait that was under way when progress came passes, and the limit
// holds: only the last one set counts, sooner or later than the first.
TEST(Deadline, ProgressMovesItAndOnlyTheLastLimitCounts) {
  asio::io_context io;
  int ends = 0;
  Deadline limit(io.get_executor(), 20ms, [&] { ++ends; });
  limit.extend(1h);
  std::this_thread::sleep_for(50ms);
  io.poll();
  EXPECT_EQ(ends, 0);
  EXPECT_FALSE(limit.expired());
  limit.extend(1ms);
  io.run_for(5s);
  EXPECT_EQ(ends, 1);
  EXPECT_TRUE(limit.expired());
  EXPECT_TRUE(io.stopped());
}

TEST(Deadline, ASampledLimitEndsAtTheFirstStallAndADisarmedOneNever) {
  asio::io_context io;
  int asked = 0, ends = 0, never = 0;
  Deadline watched(io.get_executor(), [&] { ++ends; });
  watched.watch(2ms, [&] { return ++asked == 5; });
  Deadline disarmed(io.get_executor(), 2ms, [&] { ++never; });
  disarmed.disarm();
  io.run_for(5s);
  EXPECT_EQ(asked, 5);
  EXPECT_EQ(ends, 1);
  EXPECT_EQ(never, 0);
  EXPECT_TRUE(io.stopped());
}

}  // namespace
}  // namespace ostrelan
