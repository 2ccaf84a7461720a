// The asynchronous runtime: worker threads, each running an io_context of its
// own, and the blocking-task pool for work that must not hold a worker thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/result.hpp>

namespace ostrelan {

namespace asio = boost::asio;

// Why an awaited blocking job produced no result: the pool dropped it unrun
// while shutting down, or the caller gave up waiting.
struct JoinError {
  std::string text;
};
[[noreturn]] void throw_exception_from_error(const JoinError& e, const boost::source_location& loc);

template <class T>
using JoinResult = boost::system::result<T, JoinError>;

// What an escaped exception says: its what(), or `otherwise` when it is no std::exception.
std::string exception_text(std::exception_ptr e, std::string otherwise);

// Threads started on demand up to a limit; idle ones retire after a while.
class BlockingPool {
 public:
  explicit BlockingPool(std::size_t max_threads = 512,
                        std::chrono::milliseconds keep_alive = std::chrono::seconds(10));
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues `run`. A job dropped unrun (the pool is shutting down) gets `cancel`
  // instead, and so does one whose `run` throws: the thread goes on.
  void submit(std::function<void()> run, std::function<void()> cancel);

  // Drops queued jobs (calling their `cancel`) and waits for running ones.
  void shutdown();

  // Takes no more jobs, drops queued ones and lets go of the waiters of the
  // running ones (calling `cancel` for all of them), without waiting for the
  // running jobs: each still runs to its end and its result is discarded.
  void abandon();

  std::size_t thread_count() const;

 private:
  struct Job {
    std::function<void()> run;
    std::function<void()> cancel;
  };
  void drop_all(std::unique_lock<std::mutex>& lock);
  void fail_running(std::unique_lock<std::mutex>& lock, std::uint64_t id);
  void worker(std::list<std::thread>::iterator self);
  void join_retired(std::unique_lock<std::mutex>& lock);

  const std::size_t max_threads_;
  const std::chrono::milliseconds keep_alive_;
  mutable std::mutex mutex_;
  std::condition_variable work_cv_;
  std::condition_variable done_cv_;
  std::deque<Job> queue_;
  // The `cancel` of each running job, by job number, until `abandon` takes it.
  std::map<std::uint64_t, std::function<void()>> running_;
  std::uint64_t next_job_ = 0;
  // Threads are joined, never detached, so shutdown returns only once every one
  // has really ended (its thread-local state included).
  std::list<std::thread> live_;
  std::vector<std::thread> retired_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

namespace detail {

template <class R>
struct BlockingCall {
  std::mutex mutex;
  // Held in an optional: Asio 1.81's move assignment of any_completion_handler recurses.
  std::optional<asio::any_completion_handler<void(JoinResult<R>)>> handler;
  asio::any_io_executor executor;
  asio::cancellation_slot slot;

  // The first completion wins; a later result is dropped here (and its
  // destructor wipes whatever secret it held).
  static void complete(const std::shared_ptr<BlockingCall>& self, JoinResult<R> result) {
    std::optional<asio::any_completion_handler<void(JoinResult<R>)>> h;
    {
      std::lock_guard lock(self->mutex);
      if (!self->handler) return;
      h.emplace(std::move(*self->handler));
      self->handler.reset();
    }
    // The call keeps no executor once completed: a job that outlives the
    // runtime's workers must not hold one of their strands.
    asio::any_io_executor ex = std::move(self->executor);
    asio::post(ex, [slot = self->slot, h = std::move(h), r = std::move(result)]() mutable {
      if (slot.is_connected()) slot.clear();
      std::move (*h)(std::move(r));
    });
  }
};

// The job's value, or what it threw as the job's failure: an exception (no
// memory, no thread) ends this job only, never the process.
template <class R, class F>
JoinResult<R> run_job(F& job) {
  try {
    return JoinResult<R>(boost::system::in_place_value, job());
  } catch (...) {
    return JoinResult<R>(boost::system::in_place_error,
                         JoinError{"blocking task failed: " + exception_text(std::current_exception(), "unknown exception")});
  }
}

// Starts a blocking call: queues the job and parks the handler until the job
// or the caller's cancellation completes it. A named type, not a lambda: GCC 12
// destroys a temporary closure inside `co_await async_initiate(...)` once more
// than it builds it, which frees the strand's handler state under its feet.
template <class R>
struct BlockingInitiation {
  BlockingPool* pool;
  asio::any_io_executor default_executor;

  template <class Handler, class F>
  void operator()(Handler handler, F job) const {
    using Call = BlockingCall<R>;
    auto call = std::make_shared<Call>();
    call->executor = asio::get_associated_executor(handler, default_executor);
    call->slot = asio::get_associated_cancellation_slot(handler);
    call->handler.emplace(std::move(handler));
    if (call->slot.is_connected()) {
      call->slot.assign([weak = std::weak_ptr<Call>(call)](asio::cancellation_type) {
        if (auto c = weak.lock()) Call::complete(c, JoinError{"blocking task abandoned by its caller"});
      });
    }
    pool->submit([call, job = std::move(job)]() mutable { Call::complete(call, run_job<R>(job)); },
                 [call] { Call::complete(call, JoinError{"task was cancelled"}); });
  }
};

}  // namespace detail

// Runs `fn` on the pool and resumes the awaiting coroutine with its result, on
// that coroutine's executor (its strand). An exception thrown by `fn` comes
// back as a JoinError that says what was thrown.
// A caller that gives up (cancellation) resumes at once with a JoinError; the
// job still runs to its end and its result is discarded.
template <class F>
auto run_blocking(BlockingPool& pool, F fn) -> asio::awaitable<JoinResult<std::invoke_result_t<F&>>> {
  using R = std::invoke_result_t<F&>;
  // Each step its own statement: GCC 12 also mishandles a co_await inside a braced initialiser.
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  const detail::BlockingInitiation<R> initiation{&pool, std::move(executor)};
  asio::use_awaitable_t<> token;
  auto op = asio::async_initiate<asio::use_awaitable_t<>, void(JoinResult<R>)>(initiation, token, std::move(fn));
  co_return co_await std::move(op);
}

// Spawns `task` on a strand of its own over `ex` (the worker pool); an exception escaping it is a broken
// invariant and aborts.
void spawn_task(const asio::any_io_executor& ex, asio::awaitable<void> task);

// Worker threads plus the blocking pool. The calling (main) thread drives the
// top-level coroutine with `block_on`; everything spawned runs on the workers.
//
// Each worker thread runs an io_context of its own, and `executor()` hands the
// workers out in turn. A task stays on the worker it was started on, and so do
// the sockets and timers it makes: their completions run on the thread that
// saw them, with no hand-off to another thread (one io_context shared by all
// workers wakes a second thread for nearly every completion, which cost a
// busy tunnel two thirds of its throughput).
//
// The rule for the whole server: every task spawned on the workers runs on a
// strand of its own (`spawn_task`), so the handlers of one coroutine never run
// at the same time, wherever its completions come from (another worker's
// socket, the blocking pool, a semaphore released elsewhere). Asio's awaitable
// operators (`a || b`) and cancellation slots rely on that. `run_blocking`, the
// semaphore's waits and every race against a timer complete on the awaiting
// coroutine's executor, which is that strand.
class Runtime {
 public:
  // Far above any machine's CPU count, far below what would exhaust the threads.
  static constexpr std::size_t kMaxWorkerThreads = 8192;

  // The worker count from TOKIO_WORKER_THREADS when set (1 to kMaxWorkerThreads),
  // else the number of CPUs this process may run on. The error is a message for
  // the operator that quotes the value raw: escape it before it is shown.
  static boost::system::result<std::size_t, std::string> worker_threads_from_env();

  // What becomes of an exception that escapes a handler on a worker (a
  // library throwing inside an operation of some task). Unset, it is a fault
  // and the process aborts; set, it is reported there and the worker goes on:
  // the throwing handler is gone, and with it the task that awaited it.
  using HandlerFault = std::function<void(std::exception_ptr)>;

  explicit Runtime(std::size_t worker_threads, HandlerFault on_handler_fault = {});
  // Stops the workers and destroys every pending task at once (which closes
  // their sockets), the tasks waiting for a blocking job included; then waits
  // for the blocking jobs that are running, whose results are discarded.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The next worker's executor, the workers taken in turn; safe from any thread.
  asio::any_io_executor executor();
  BlockingPool& blocking_pool() { return pool_; }
  std::size_t worker_count() const { return workers_.size(); }

  // Runs `main` to completion on the calling thread and returns its value.
  template <class T>
  T block_on(asio::awaitable<T> main);

 private:
  struct Worker;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::atomic<std::size_t> next_worker_{0};
  HandlerFault on_handler_fault_;
  BlockingPool pool_;
};

// The CPUs this process may run on (its affinity mask), at least 1.
std::size_t available_cpus();

[[noreturn]] void runtime_fault(const char* what, std::exception_ptr e);

template <class T>
T Runtime::block_on(asio::awaitable<T> main) {
  asio::io_context main_ctx(1);
  std::exception_ptr failure;
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(main_ctx, std::move(main), [&](std::exception_ptr e) { failure = e; });
    main_ctx.run();
    if (failure) runtime_fault("main task failed", failure);
  } else {
    std::optional<T> value;
    asio::co_spawn(main_ctx, std::move(main), [&](std::exception_ptr e, T v) {
      failure = e;
      if (!e) value.emplace(std::move(v));
    });
    main_ctx.run();
    if (failure || !value) runtime_fault("main task failed", failure);
    return std::move(*value);
  }
}

}  // namespace ostrelan
