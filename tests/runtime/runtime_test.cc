#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <stdexcept>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "runtime/runtime.h"
#include "runtime/semaphore.h"

namespace ostrelan {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Runs `body` on the runtime's workers and waits for it.
template <class T>
T run_on(Runtime& rt, asio::awaitable<T> body) {
  return asio::co_spawn(rt.executor(), std::move(body), asio::use_future).get();
}

TEST(BlockingPool, RunsOffTheWorkerThreadAndReturnsTheValue) {
  Runtime rt(2);
  const auto caller = std::this_thread::get_id();
  auto r = run_on(rt, [&]() -> asio::awaitable<JoinResult<std::thread::id>> {
    co_return co_await run_blocking(rt.blocking_pool(), [] { return std::this_thread::get_id(); });
  }());
  ASSERT_TRUE(r);
  EXPECT_NE(*r, caller);
}

// Many tasks, each on a strand of its own, awaiting the pool again and again:
// the completion must come back through the strand without touching freed state.
TEST(BlockingPool, AwaitedFromTasksOnStrands) {
  Runtime rt(4);
  constexpr int kTasks = 64, kRounds = 20;
  std::atomic<int> sum{0};
  std::vector<std::future<void>> done;
  for (int t = 0; t < kTasks; ++t) {
    done.push_back(asio::co_spawn(
        asio::make_strand(rt.executor()),
        [](BlockingPool& pool, std::atomic<int>& total, int t) -> asio::awaitable<void> {
          for (int round = 0; round < kRounds; ++round) {
            auto r = co_await run_blocking(pool, [t, round] { return t + round; });
            if (r) total += *r;
          }
        }(rt.blocking_pool(), sum, t),
        asio::use_future));
  }
  for (auto& f : done) ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  int expected = 0;
  for (int t = 0; t < kTasks; ++t)
    for (int round = 0; round < kRounds; ++round) expected += t + round;
  EXPECT_EQ(sum.load(), expected);
}

TEST(SpawnTask, EachTaskRunsOnAStrandOfItsOwn) {
  Runtime rt(4);
  using Strand = asio::strand<asio::any_io_executor>;
  std::promise<Strand> first, second;
  auto report = [](std::promise<Strand>& out) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    const auto* strand = ex.target<Strand>();
    if (strand != nullptr && strand->running_in_this_thread()) {
      out.set_value(*strand);
    } else {
      out.set_exception(std::make_exception_ptr(std::runtime_error("not on a strand")));
    }
  };
  spawn_task(rt.executor(), report(first));
  spawn_task(rt.executor(), report(second));
  auto a = first.get_future(), b = second.get_future();
  ASSERT_EQ(a.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(b.wait_for(5s), std::future_status::ready);
  EXPECT_NE(a.get(), b.get());
}

TEST(SpawnTaskDeathTest, AnEscapingExceptionAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Runtime rt(2);
        spawn_task(rt.executor(), []() -> asio::awaitable<void> {
          throw std::runtime_error("broken invariant");
          co_return;
        }());
        std::this_thread::sleep_for(10s);
      },
      "task failed: broken invariant");
}

TEST(BlockingPool, QueuedJobsOfAStoppingPoolAreCancelled) {
  BlockingPool pool(1);
  std::promise<void> started, release;
  auto release_f = release.get_future().share();
  std::atomic<int> ran{0}, cancelled{0};
  pool.submit([&] { started.set_value(); release_f.wait(); ++ran; }, [&] { ++cancelled; });
  started.get_future().wait();
  pool.submit([&] { ++ran; }, [&] { ++cancelled; });  // waits behind the only thread
  std::thread stopper([&] { pool.shutdown(); });
  std::this_thread::sleep_for(50ms);  // let shutdown drop the queue while the first job still runs
  release.set_value();
  stopper.join();
  EXPECT_EQ(ran.load(), 1);        // the running job finished
  EXPECT_EQ(cancelled.load(), 1);  // the queued one never ran
  pool.submit([&] { ++ran; }, [&] { ++cancelled; });
  EXPECT_EQ(cancelled.load(), 2);  // nothing runs after shutdown
}

TEST(BlockingPool, AwaiterOfACancelledJobSeesAJoinError) {
  auto rt = std::make_unique<Runtime>(1);
  rt->blocking_pool().shutdown();
  auto r = run_on(*rt, [&]() -> asio::awaitable<JoinResult<int>> {
    co_return co_await run_blocking(rt->blocking_pool(), [] { return 7; });
  }());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "task was cancelled");
}

TEST(BlockingPool, ACallerThatGivesUpLeavesTheJobRunning) {
  Runtime rt(2);
  std::promise<void> finished;
  auto finished_f = finished.get_future();
  auto winner = run_on(rt, [&]() -> asio::awaitable<std::size_t> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
    auto outcome = co_await (run_blocking(rt.blocking_pool(),
                                          [&] {
                                            std::this_thread::sleep_for(200ms);
                                            finished.set_value();
                                            return 1;
                                          }) ||
                             timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    co_return outcome.index();
  }());
  EXPECT_EQ(winner, 1u);  // the timer won without waiting for the job
  EXPECT_EQ(finished_f.wait_for(5s), std::future_status::ready);
}

TEST(BlockingPool, GrowsOnDemandAndIdleThreadsRetire) {
  BlockingPool pool(4, 50ms);
  std::atomic<int> inside{0}, peak{0};
  std::promise<void> all_in;
  auto gate = all_in.get_future().share();
  for (int i = 0; i < 4; ++i) {
    pool.submit([&] {
      int now = ++inside;
      int p = peak.load();
      while (now > p && !peak.compare_exchange_weak(p, now)) {}
      if (now == 4) all_in.set_value();
      gate.wait();
    }, [] {});
  }
  ASSERT_EQ(gate.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(peak.load(), 4);
  for (int i = 0; i < 200 && pool.thread_count() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pool.thread_count(), 0u);
}

TEST(RuntimeConfig, WorkerThreadsFromTheEnvironment) {
  struct Case {
    const char* value;
    bool ok;
    std::size_t n;
  };
  const Case cases[] = {{"3", true, 3}, {"1", true, 1}, {"0", false, 0}, {"", false, 0}, {"two", false, 0},
                        {"-1", false, 0}, {"4x", false, 0}};
  for (const auto& c : cases) {
    ::setenv("TOKIO_WORKER_THREADS", c.value, 1);
    auto n = Runtime::worker_threads_from_env();
    EXPECT_EQ(bool(n), c.ok) << c.value;
    if (c.ok && n) {
      EXPECT_EQ(*n, c.n);
    }
    if (!c.ok && !n) {
      EXPECT_NE(n.error().find("TOKIO_WORKER_THREADS"), std::string::npos);
    }
  }
  ::unsetenv("TOKIO_WORKER_THREADS");
  auto n = Runtime::worker_threads_from_env();
  ASSERT_TRUE(n);
  EXPECT_GE(*n, 1u);
}

TEST(RuntimeBlockOn, DrivesTheMainTaskOnTheCallingThread) {
  Runtime rt(2);
  const auto me = std::this_thread::get_id();
  const bool same = rt.block_on([&]() -> asio::awaitable<bool> { co_return std::this_thread::get_id() == me; }());
  EXPECT_TRUE(same);
}

TEST(AsyncSemaphore, PermitsAreReturnedOnDestruction) {
  AsyncSemaphore sem(2);
  {
    auto a = sem.try_acquire();
    auto b = sem.try_acquire();
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(sem.try_acquire());
    EXPECT_EQ(sem.available(), 0u);
  }
  EXPECT_EQ(sem.available(), 2u);
}

TEST(AsyncSemaphore, WaitersAreServedFirstComeFirstServed) {
  Runtime rt(1);
  AsyncSemaphore sem(1);
  auto held = sem.try_acquire();
  std::vector<int> order;
  std::mutex m;
  std::vector<std::future<void>> done;
  for (int i = 0; i < 3; ++i) {
    done.push_back(asio::co_spawn(rt.executor(), [&, i]() -> asio::awaitable<void> {
      auto p = co_await sem.acquire();
      std::lock_guard lock(m);
      order.push_back(i);
    }, asio::use_future));
    std::this_thread::sleep_for(20ms);  // line them up in a known order
  }
  EXPECT_FALSE(sem.try_acquire());  // a free permit never jumps the queue
  held.reset();
  for (auto& f : done) ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(sem.available(), 1u);
}

TEST(AsyncSemaphore, TimedAcquireGivesUpAndLeavesTheLine) {
  Runtime rt(1);
  AsyncSemaphore sem(1);
  auto held = sem.try_acquire();
  auto got = run_on(rt, [&]() -> asio::awaitable<bool> {
    auto p = co_await sem.acquire_for(30ms);
    co_return p.has_value();
  }());
  EXPECT_FALSE(got);
  held.reset();
  EXPECT_EQ(sem.available(), 1u);  // the abandoned waiter did not swallow the permit
  auto again = run_on(rt, [&]() -> asio::awaitable<bool> {
    auto p = co_await sem.acquire_for(1s);
    co_return p.has_value();
  }());
  EXPECT_TRUE(again);
}

TEST(AsyncSemaphore, TimedAcquireSucceedsWhenAPermitFreesInTime) {
  Runtime rt(2);
  AsyncSemaphore sem(1);
  auto held = std::make_shared<std::optional<AsyncSemaphore::Permit>>(sem.try_acquire());
  std::thread releaser([held] {
    std::this_thread::sleep_for(30ms);
    held->reset();
  });
  auto got = run_on(rt, [&]() -> asio::awaitable<bool> {
    auto p = co_await sem.acquire_for(5s);
    co_return p.has_value();
  }());
  releaser.join();
  EXPECT_TRUE(got);
  EXPECT_EQ(sem.available(), 1u);
}

}  // namespace
}  // namespace ostrelan
