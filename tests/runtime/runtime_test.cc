#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <vector>
#include <new>
#include <stdexcept>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "runtime/runtime.h"
#include "runtime/semaphore.h"
#include "support/wait_until.h"

namespace ostrelan {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Runs `body` on the runtime's workers, on a strand of its own as every task is, and waits for it.
template <class T>
T run_on(Runtime& rt, asio::awaitable<T> body) {
  auto result = asio::co_spawn(asio::make_strand(rt.executor()), std::move(body), asio::use_future);
  if (result.wait_for(30s) != std::future_status::ready) {
    ADD_FAILURE() << "the task did not end";
    std::abort();  // its frame still refers to this test's locals
  }
  return result.get();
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
  using Strand = asio::strand<asio::io_context::executor_type>;  // over the worker's own executor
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

// Each worker runs an io_context of its own: a task started on one resumes
// on that worker's thread after every kind of wait, and the workers are
// handed out in turn.
TEST(Runtime, WorkersAreHandedOutInTurnAndATaskStaysOnItsOwn) {
  constexpr int kWorkers = 3, kTasks = 2 * kWorkers, kRounds = 20;
  Runtime rt(kWorkers);
  std::vector<std::promise<std::pair<std::thread::id, bool>>> seen(kTasks);
  auto task = [](BlockingPool& pool, std::promise<std::pair<std::thread::id, bool>>& out) -> asio::awaitable<void> {
    const auto home = std::this_thread::get_id();
    bool stayed = true;
    auto ex = co_await asio::this_coro::executor;
    asio::local::stream_protocol::socket a(ex), b(ex);
    asio::local::connect_pair(a, b);
    for (int round = 0; round < kRounds; ++round) {
      asio::steady_timer timer(ex, 0ms);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      stayed &= std::this_thread::get_id() == home;
      co_await asio::post(ex, asio::use_awaitable);
      stayed &= std::this_thread::get_id() == home;
      co_await run_blocking(pool, [] { return 0; });  // completes from a pool thread
      stayed &= std::this_thread::get_id() == home;
      char byte = 'x';
      co_await asio::async_write(a, asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
      co_await asio::async_read(b, asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
      stayed &= std::this_thread::get_id() == home;
    }
    out.set_value({home, stayed});
  };
  for (auto& promise : seen) spawn_task(rt.executor(), task(rt.blocking_pool(), promise));
  std::vector<std::thread::id> homes;
  for (auto& promise : seen) {
    auto f = promise.get_future();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    const auto [home, stayed] = f.get();
    EXPECT_TRUE(stayed);
    homes.push_back(home);
  }
  for (int t = 0; t < kTasks; ++t) {
    for (int u = 0; u < t; ++u) EXPECT_EQ(homes[t] == homes[u], t % kWorkers == u % kWorkers) << t << " " << u;
  }
}

// A task on one worker may wait on a timer or socket of another; the runtime
// ends with such waits pending without touching a destroyed worker.
TEST(Runtime, EndsWithTasksWaitingOnAnotherWorkersObjects) {
  std::atomic<int> waiting{0};
  auto wait_on = [](asio::any_io_executor other, std::atomic<int>& waiting) -> asio::awaitable<void> {
    asio::steady_timer timer(other, std::chrono::steady_clock::time_point::max());
    asio::local::stream_protocol::socket a(other), b(other);
    asio::local::connect_pair(a, b);
    ++waiting;
    char byte;
    co_await (timer.async_wait(asio::use_awaitable) &&
              asio::async_read(a, asio::buffer(&byte, 1), asio::use_awaitable));
  };
  {
    Runtime rt(2);
    const auto first = rt.executor(), second = rt.executor();
    for (int i = 0; i < 8; ++i) {
      spawn_task(first, wait_on(second, waiting));
      spawn_task(second, wait_on(first, waiting));
    }
    ASSERT_TRUE(testing_support::wait_until([&] { return waiting == 16; }));
  }
  SUCCEED();
}

// Sets its flag when the task that holds it is destroyed.
struct Sentinel {
  std::atomic<bool>* gone;
  ~Sentinel() { *gone = true; }
};

// serve's Ctrl-C while a gate call hangs: the tasks waiting for blocking jobs
// (and the sockets they hold) go at once; only the runtime's own end waits
// for the jobs that run.
TEST(Runtime, EndingDestroysTasksWaitingForABlockingJobWithoutWaitingForIt) {
  std::atomic<bool> task_gone{false}, job_started{false}, job_ended{false};
  std::promise<void> release;
  auto released = release.get_future().share();
  auto waiter = [](BlockingPool& pool, std::atomic<bool>& gone, std::atomic<bool>& started,
                   std::atomic<bool>& ended, std::shared_future<void> released) -> asio::awaitable<void> {
    Sentinel sentinel{&gone};
    // A named job: GCC 12 destroys a temporary closure inside a co_await twice.
    auto job = [&started, &ended, released] {
      started = true;
      released.wait_for(20s);
      ended = true;
      return 0;
    };
    co_await run_blocking(pool, std::move(job));
  };
  auto rt = std::make_unique<Runtime>(2);
  spawn_task(rt->executor(), waiter(rt->blocking_pool(), task_gone, job_started, job_ended, released));
  ASSERT_TRUE(testing_support::wait_until([&] { return job_started.load(); }));
  std::thread ending([&rt] { rt.reset(); });
  EXPECT_TRUE(testing_support::wait_until([&] { return task_gone.load(); }));
  EXPECT_FALSE(job_ended.load());
  release.set_value();
  ending.join();
  EXPECT_TRUE(job_ended.load());  // the runtime's end still waited for the job
}

// A library that throws inside a completion handler (not inside a coroutine
// body, where the task could catch it) throws out of the worker's run.
asio::awaitable<void> await_throwing_handler(std::atomic<bool>& gone) {
  Sentinel sentinel{&gone};
  auto ex = co_await asio::this_coro::executor;
  // Named, not temporaries: GCC 12 destroys a temporary closure inside a co_await twice.
  auto initiation = [ex](auto handler) {
    asio::post(ex, [h = std::move(handler)]() mutable { throw std::length_error("field value too large"); });
  };
  auto op = asio::async_initiate<const asio::use_awaitable_t<>, void()>(std::move(initiation), asio::use_awaitable);
  co_await std::move(op);
}

TEST(Runtime, AReportedHandlerFaultEndsItsTaskAndTheWorkerGoesOn) {
  std::mutex m;
  std::vector<std::string> faults;
  Runtime rt(1, [&](std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      std::lock_guard lock(m);
      faults.emplace_back(ex.what());
    }
  });
  std::atomic<bool> gone{false};
  spawn_task(rt.executor(), await_throwing_handler(gone));
  EXPECT_TRUE(testing_support::wait_until([&] { return gone.load(); }));  // the task, and what it held, is gone
  // The one worker still runs tasks.
  EXPECT_EQ(run_on(rt, []() -> asio::awaitable<int> { co_return 7; }()), 7);
  std::lock_guard lock(m);
  EXPECT_EQ(faults, std::vector<std::string>{"field value too large"});
}

TEST(RuntimeDeathTest, AnUnreportedHandlerFaultAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Runtime rt(1);
        std::atomic<bool> gone{false};
        spawn_task(rt.executor(), await_throwing_handler(gone));
        std::this_thread::sleep_for(10s);
      },
      "worker task failed: field value too large");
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
  std::promise<void> started, release, dropped;
  auto release_f = release.get_future().share();
  std::atomic<int> ran{0}, cancelled{0};
  pool.submit([&] { started.set_value(); release_f.wait(); ++ran; }, [&] { ++cancelled; });
  EXPECT_EQ(started.get_future().wait_for(10s), std::future_status::ready);
  pool.submit([&] { ++ran; }, [&] { ++cancelled; dropped.set_value(); });  // waits behind the only thread
  std::thread stopper([&] { pool.shutdown(); });
  // Shutdown drops the queue before it waits for the running job, which is still held.
  EXPECT_EQ(dropped.get_future().wait_for(10s), std::future_status::ready);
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

// A job that throws fails that job only: its awaiter gets a JoinError that
// says what was thrown, and the pool's one thread goes on with the next job.
TEST(BlockingPool, AJobThatThrowsFailsItsAwaiterAndThePoolGoesOn) {
  Runtime rt(1);
  auto r = run_on(rt, [&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> seen;
    auto thrown = co_await run_blocking(rt.blocking_pool(), []() -> int { throw std::runtime_error("planted"); });
    seen.push_back(thrown ? "value" : thrown.error().text);
    auto no_memory = co_await run_blocking(rt.blocking_pool(), []() -> std::vector<int> { throw std::bad_alloc(); });
    seen.push_back(no_memory ? "value" : no_memory.error().text);
    auto odd = co_await run_blocking(rt.blocking_pool(), []() -> int { throw 42; });
    seen.push_back(odd ? "value" : odd.error().text);
    auto after = co_await run_blocking(rt.blocking_pool(), [] { return 7; });
    seen.push_back(after ? std::to_string(*after) : after.error().text);
    co_return seen;
  }());
  EXPECT_EQ(r, (std::vector<std::string>{"blocking task failed: planted", "blocking task failed: std::bad_alloc",
                                         "blocking task failed: unknown exception", "7"}));
}

// A job handed to the pool directly that throws is let go through its cancel;
// the thread survives it and runs the next job.
TEST(BlockingPool, ASubmittedJobThatThrowsGetsItsCancelAndTheThreadGoesOn) {
  BlockingPool pool(1);
  std::promise<void> cancelled, ran;
  pool.submit([] { throw std::runtime_error("planted"); }, [&] { cancelled.set_value(); });
  EXPECT_EQ(cancelled.get_future().wait_for(10s), std::future_status::ready);
  pool.submit([&] { ran.set_value(); }, [] {});
  EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(pool.thread_count(), 1u);
}

TEST(BlockingPool, ACallerThatGivesUpLeavesTheJobRunning) {
  Runtime rt(2);
  std::promise<void> release, finished;
  auto release_f = release.get_future().share();
  auto finished_f = finished.get_future();
  auto winner = run_on(rt, [&]() -> asio::awaitable<std::size_t> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
    // The job cannot end before the race does: it waits for the test to let it go.
    auto outcome = co_await (run_blocking(rt.blocking_pool(),
                                          [&] {
                                            release_f.wait();
                                            finished.set_value();
                                            return 1;
                                          }) ||
                             timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    co_return outcome.index();
  }());
  EXPECT_EQ(winner, 1u);  // the timer won without waiting for the job
  release.set_value();
  EXPECT_EQ(finished_f.wait_for(10s), std::future_status::ready);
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
    std::size_t n;  // 0: refused
    bool too_many;
  };
  const std::string not_a_count = "TOKIO_WORKER_THREADS must be a positive number of worker threads, got \"";
  const std::string too_many = "TOKIO_WORKER_THREADS must be at most 8192 worker threads, got \"";
  const Case cases[] = {
      {"3", 3, false},        {"1", 1, false},       {"007", 7, false},
      {"8192", 8192, false},  {"0", 0, false},       {"000", 0, false},
      {"", 0, false},         {"two", 0, false},     {"-1", 0, false},
      {"4x", 0, false},       {" 4", 0, false},      {"99999999999999999999999x", 0, false},
      {"8193", 0, true},      {"1000000", 0, true},  {"9999999", 0, true},
      {"99999999999999999999999999", 0, true},
  };
  for (const auto& c : cases) {
    ::setenv("TOKIO_WORKER_THREADS", c.value, 1);
    auto n = Runtime::worker_threads_from_env();
    if (c.n != 0) {
      ASSERT_TRUE(n) << c.value;
      EXPECT_EQ(*n, c.n);
    } else {
      ASSERT_FALSE(n) << c.value;
      EXPECT_EQ(n.error(), (c.too_many ? too_many : not_a_count) + c.value + "\"");
    }
  }
  ::unsetenv("TOKIO_WORKER_THREADS");
  auto n = Runtime::worker_threads_from_env();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, available_cpus());
}

// The count follows the CPUs the process may use, not the CPUs online.
TEST(RuntimeConfig, WorkerCountFollowsTheAffinityMask) {
  cpu_set_t saved;
  ASSERT_EQ(::sched_getaffinity(0, sizeof saved, &saved), 0);
  const std::size_t all = available_cpus();
  EXPECT_EQ(all, static_cast<std::size_t>(CPU_COUNT(&saved)));
  int first = 0;
  while (!CPU_ISSET(first, &saved)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  const std::size_t pinned = available_cpus();
  ASSERT_EQ(::sched_setaffinity(0, sizeof saved, &saved), 0);
  EXPECT_EQ(pinned, 1u);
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

// Everything the coroutine uses arrives as a parameter, so it lives in the
// coroutine's own frame rather than in a closure that is gone before it runs.
asio::awaitable<void> take_turn(AsyncSemaphore& sem, std::mutex& m, std::vector<int>& order, int i) {
  auto p = co_await sem.acquire();
  std::lock_guard lock(m);
  order.push_back(i);
}

// A task torn down late (a server winding down) may give its permit back
// after the semaphore itself is gone.
TEST(AsyncSemaphore, APermitOutlivingItsSemaphoreIsGivenBackSafely) {
  auto sem = std::make_unique<AsyncSemaphore>(1);
  auto permit = sem->try_acquire();
  ASSERT_TRUE(permit);
  sem.reset();
  permit.reset();  // under AddressSanitizer, a use after free if the permit pointed into the semaphore
  SUCCEED();
}

TEST(AsyncSemaphore, WaitersAreServedFirstComeFirstServed) {
  Runtime rt(2);
  AsyncSemaphore sem(1);
  auto held = sem.try_acquire();
  std::vector<int> order;
  std::mutex m;
  std::vector<std::future<void>> done;
  for (int i = 0; i < 3; ++i) {
    done.push_back(asio::co_spawn(asio::make_strand(rt.executor()), take_turn(sem, m, order, i), asio::use_future));
    // The next one starts only once this one is in line.
    EXPECT_TRUE(testing_support::wait_until([&] { return sem.waiting() == static_cast<std::size_t>(i) + 1; }));
  }
  EXPECT_FALSE(sem.try_acquire());  // a free permit never jumps the queue
  held.reset();
  for (auto& f : done) ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(sem.available(), 1u);
  EXPECT_EQ(sem.waiting(), 0u);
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
  std::thread releaser([held, &sem] {
    testing_support::wait_until([&] { return sem.waiting() == 1; });  // the caller is in line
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
