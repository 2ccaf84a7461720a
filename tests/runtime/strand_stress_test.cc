// The runtime's primitives under real concurrency: many tasks, each on a strand
// of its own, contending for a semaphore and racing blocking jobs against timers
// on eight workers. Built under AddressSanitizer and ThreadSanitizer alike.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "runtime/runtime.h"
#include "runtime/semaphore.h"
#include "support/wait_until.h"

namespace ostrelan {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

constexpr std::size_t kWorkers = 8;
constexpr int kTasks = 1000;

// A job result that counts its copies, so a result dropped by a caller that gave
// up is seen to be destroyed rather than leaked.
struct Counted {
  static inline std::atomic<int> alive{0};
  int value = 0;
  explicit Counted(int v) : value(v) { ++alive; }
  Counted(const Counted& o) : value(o.value) { ++alive; }
  Counted(Counted&& o) noexcept : value(o.value) { ++alive; }
  Counted& operator=(const Counted&) = default;
  Counted& operator=(Counted&&) = default;
  ~Counted() { --alive; }
};

struct Tally {
  std::atomic<int> holders{0};  // tasks holding a permit right now
  std::atomic<int> peak{0};
  std::atomic<int> acquired{0}, timed_out{0}, gave_up{0};
  std::atomic<int> job_won{0}, timer_won{0}, wrong_value{0};
  std::atomic<int> jobs_started{0}, jobs_finished{0};
  std::atomic<int> ended{0};

  void hold() {
    const int now = ++holders;
    int p = peak.load();
    while (now > p && !peak.compare_exchange_weak(p, now)) {
    }
  }
};

// A job that returns at once, or one that waits until its caller has moved on:
// a timer always beats the second kind, so the caller gives up while the job is
// still running.
struct Job {
  Tally* tally;
  std::shared_future<void> caller_left;  // invalid: no wait
  int value;
  Counted operator()() const {
    ++tally->jobs_started;
    if (caller_left.valid()) caller_left.wait();
    ++tally->jobs_finished;
    return Counted(value);
  }
};

asio::awaitable<void> hold_briefly(BlockingPool& pool, Tally& tally, int i) {
  tally.hold();
  auto r = co_await run_blocking(pool, Job{&tally, {}, i});
  if (!r || r->value != i) ++tally.wrong_value;
  --tally.holders;
}

asio::awaitable<void> contend(AsyncSemaphore& sem, BlockingPool& pool, Tally& tally, int i) {
  auto ex = co_await asio::this_coro::executor;
  std::minstd_rand rng(static_cast<unsigned>(i) + 1);
  for (int round = 0; round < 3; ++round) {
    // A short, varied timeout: some tasks get a permit, some give up waiting.
    const auto timeout = rng() % 3 == 0 ? std::chrono::microseconds(rng() % 200)
                                        : std::chrono::microseconds(1'000 + rng() % 100'000);
    auto permit = co_await sem.acquire_for(timeout);
    if (permit) {
      ++tally.acquired;
      co_await hold_briefly(pool, tally, i);
      permit->release();
    } else {
      ++tally.timed_out;
    }

    // A blocking job against a timer: a job that waits for its caller to leave
    // always loses to a timer that has already expired; an instant job always
    // beats a timer that never fires.
    const bool give_up = (i + round) % 4 == 0;
    std::promise<void> left;
    Job job{&tally, give_up ? left.get_future().share() : std::shared_future<void>{}, i};
    asio::steady_timer timer(ex, give_up ? 0us : std::chrono::microseconds(1h));
    auto raced = co_await (run_blocking(pool, std::move(job)) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (give_up) left.set_value();
    if (raced.index() == 0) {
      ++tally.job_won;
      const auto& r = std::get<0>(raced);
      if (give_up || !r || r->value != i) ++tally.wrong_value;
    } else {
      ++tally.timer_won;
      if (!give_up) ++tally.wrong_value;
    }

    // Give up waiting for a permit by losing a race: the waiter must leave the
    // line, or pass on a permit that reached it as it left.
    if (rng() % 3 == 0) {
      asio::steady_timer soon(ex, std::chrono::microseconds(rng() % 2'000));
      auto outcome = co_await (sem.acquire() || soon.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (outcome.index() == 0) {
        ++tally.acquired;
        co_await hold_briefly(pool, tally, i);
      } else {
        ++tally.gave_up;
      }
    }
  }
  ++tally.ended;
}

TEST(StrandStress, NoPermitIsLostOrDoubledAndEveryTaskEnds) {
  constexpr std::size_t kPermits = 8;
  Tally tally;
  const int counted_before = Counted::alive.load();
  AsyncSemaphore sem(kPermits);
  {
    Runtime rt(kWorkers);
    for (int i = 0; i < kTasks; ++i) spawn_task(rt.executor(), contend(sem, rt.blocking_pool(), tally, i));
    ASSERT_TRUE(testing_support::wait_until([&] { return tally.ended.load() == kTasks; }, 240s))
        << tally.ended.load() << " of " << kTasks << " tasks ended";
    // Releasing the runtime waits for the blocking jobs that are still running.
  }
  EXPECT_LE(tally.peak.load(), static_cast<int>(kPermits));
  EXPECT_EQ(tally.holders.load(), 0);
  EXPECT_EQ(sem.available(), kPermits);
  EXPECT_EQ(sem.waiting(), 0u);
  EXPECT_EQ(tally.wrong_value.load(), 0);
  EXPECT_EQ(tally.job_won.load() + tally.timer_won.load(), 3 * kTasks);
  EXPECT_EQ(tally.timer_won.load(), 3 * kTasks / 4);
  EXPECT_GT(tally.acquired.load(), 0);
  EXPECT_EQ(tally.jobs_started.load(), tally.jobs_finished.load());
  EXPECT_EQ(Counted::alive.load(), counted_before);  // every dropped result was destroyed
}

// The line: tasks queue one after another while the only permit is held, then
// the permit goes round. Every third task gives up its place, told to by the
// task just ahead of it as that one is about to pass the permit on: the permit
// and the departure meet. The tasks that stay are served in the order they queued.
struct Line {
  AsyncSemaphore sem{1};
  std::mutex mutex;
  std::vector<int> served;
  std::atomic<int> ended{0};
};

bool leaves(int i) { return i % 3 == 1; }

asio::awaitable<void> queue_up(Line& line, BlockingPool& pool, std::function<void()> tell_next_to_leave, int i) {
  auto permit = co_await line.sem.acquire();
  if (!permit) co_return;  // gave up
  {
    std::lock_guard lock(line.mutex);
    line.served.push_back(i);
  }
  // Hold it across a blocking job, then pass it on just as the next one leaves.
  const auto job = [i] { return i; };
  co_await run_blocking(pool, job);
  if (tell_next_to_leave) tell_next_to_leave();
}

TEST(StrandStress, WaitersThatStayAreServedInTheOrderTheyQueued) {
  Line line;
  std::vector<asio::cancellation_signal> leave(kTasks);  // outlives the tasks that hold its slots
  {
    Runtime rt(kWorkers);
    std::vector<asio::strand<asio::any_io_executor>> strands;
    for (int i = 0; i < kTasks; ++i) strands.push_back(asio::make_strand(rt.executor()));
    auto held = line.sem.try_acquire();
    ASSERT_TRUE(held);
    for (int i = 0; i < kTasks; ++i) {
      const auto at = static_cast<std::size_t>(i);
      std::function<void()> tell_next;
      if (i + 1 < kTasks && leaves(i + 1)) {
        // Emitted on the leaver's strand, where its task runs.
        tell_next = [strand = strands[at + 1], signal = &leave[at + 1]] {
          asio::post(strand, [signal] { signal->emit(asio::cancellation_type::terminal); });
        };
      }
      auto task = queue_up(line, rt.blocking_pool(), std::move(tell_next), i);
      if (leaves(i)) {
        // On the task's strand too: a leaver that has ended is not signalled.
        asio::co_spawn(strands[at], std::move(task), asio::bind_cancellation_slot(leave[at].slot(), [&line, at, &leave](std::exception_ptr) {
          leave[at].slot().clear();
          ++line.ended;
        }));
      } else {
        asio::co_spawn(strands[at], std::move(task), [&line](std::exception_ptr) { ++line.ended; });
      }
      // The next task starts only once this one is in line.
      ASSERT_TRUE(testing_support::wait_until([&] { return line.sem.waiting() == at + 1; }));
    }
    held.reset();
    ASSERT_TRUE(testing_support::wait_until([&] { return line.ended.load() == kTasks; }, 240s))
        << line.ended.load() << " of " << kTasks << " tasks ended";
  }
  EXPECT_EQ(line.sem.available(), 1u);
  EXPECT_EQ(line.sem.waiting(), 0u);
  // Served in line order; a leaver may still be served if the permit reached it first.
  EXPECT_TRUE(std::is_sorted(line.served.begin(), line.served.end()));
  EXPECT_EQ(std::adjacent_find(line.served.begin(), line.served.end()), line.served.end());
  for (int i = 0; i < kTasks; ++i) {
    if (leaves(i)) continue;
    EXPECT_TRUE(std::binary_search(line.served.begin(), line.served.end(), i))
        << "task " << i << " stayed but was not served";
  }
}

}  // namespace
}  // namespace ostrelan
