#include "runtime/runtime.h"

#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>

#include <boost/asio/strand.hpp>

namespace ostrelan {

void throw_exception_from_error(const JoinError& e, const boost::source_location&) {
  std::fprintf(stderr, "fatal: unchecked blocking task failure: %s\n", e.text.c_str());
  std::abort();
}

std::string exception_text(std::exception_ptr e, std::string otherwise) {
  try {
    if (e) std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
  }
  return otherwise;
}

void runtime_fault(const char* what, std::exception_ptr e) {
  std::fprintf(stderr, "fatal: %s: %s\n", what, exception_text(e, "unknown fault").c_str());
  std::abort();
}

void spawn_task(const asio::any_io_executor& ex, asio::awaitable<void> task) {
  const auto done = [](std::exception_ptr e) {
    if (e) runtime_fault("task failed", e);
  };
  // A strand over a worker's own executor type fits inside an
  // any_io_executor; one over an any_io_executor does not, and every copy of
  // the task's executor (each operation makes several) would allocate.
  if (const auto* worker = ex.target<asio::io_context::executor_type>()) {
    asio::co_spawn(asio::make_strand(*worker), std::move(task), done);
  } else {
    asio::co_spawn(asio::make_strand(ex), std::move(task), done);
  }
}

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds keep_alive)
    : max_threads_(max_threads), keep_alive_(keep_alive) {}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::submit(std::function<void()> run, std::function<void()> cancel) {
  std::unique_lock lock(mutex_);
  if (stopping_) {
    lock.unlock();
    cancel();
    return;
  }
  queue_.push_back(Job{std::move(run), std::move(cancel)});
  join_retired(lock);
  if (idle_ >= queue_.size()) {
    work_cv_.notify_one();
    return;
  }
  if (threads_ >= max_threads_) return;  // a busy thread takes it when it is done
  auto slot = live_.emplace(live_.end());
  try {
    // The new thread waits for the lock we hold, so `*slot` is set before it looks.
    *slot = std::thread(&BlockingPool::worker, this, slot);
    ++threads_;
  } catch (const std::system_error& e) {
    live_.erase(slot);
    if (threads_ == 0) {
      std::fprintf(stderr, "OS can't spawn worker thread: %s\n", e.what());
      std::abort();
    }
  }
}

void BlockingPool::worker(std::list<std::thread>::iterator self) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) break;
      ++idle_;
      const bool woke = work_cv_.wait_for(lock, keep_alive_, [this] { return !queue_.empty() || stopping_; });
      --idle_;
      if (!woke) break;  // idle too long: retire
      continue;
    }
    Job job = std::move(queue_.front());
    queue_.pop_front();
    const std::uint64_t id = next_job_++;
    running_.emplace(id, std::move(job.cancel));
    lock.unlock();
    bool threw = false;
    try {
      job.run();
    } catch (...) {
      threw = true;
    }
    job = {};
    lock.lock();
    if (threw) fail_running(lock, id);
    running_.erase(id);
  }
  retired_.push_back(std::move(*self));  // joined by the next submit or by shutdown
  live_.erase(self);
  --threads_;
  done_cv_.notify_all();
}

// A job whose `run` threw is let go as a dropped one is, through its
// `cancel` (unless `abandon` already took it); the thread goes on.
void BlockingPool::fail_running(std::unique_lock<std::mutex>& lock, std::uint64_t id) {
  std::function<void()> cancel;
  if (auto it = running_.find(id); it != running_.end()) cancel = std::exchange(it->second, nullptr);
  if (!cancel) return;
  lock.unlock();
  try {
    cancel();
  } catch (...) {
  }
  lock.lock();
}

void BlockingPool::join_retired(std::unique_lock<std::mutex>& lock) {
  if (retired_.empty()) return;
  std::vector<std::thread> done;
  done.swap(retired_);
  lock.unlock();
  for (auto& t : done) t.join();
  lock.lock();
}

void BlockingPool::drop_all(std::unique_lock<std::mutex>& lock) {
  stopping_ = true;
  std::deque<Job> dropped;
  dropped.swap(queue_);
  lock.unlock();
  work_cv_.notify_all();
  for (Job& job : dropped) job.cancel();
  lock.lock();
}

void BlockingPool::shutdown() {
  std::unique_lock lock(mutex_);
  drop_all(lock);
  done_cv_.wait(lock, [this] { return threads_ == 0; });
  join_retired(lock);
}

void BlockingPool::abandon() {
  std::unique_lock lock(mutex_);
  drop_all(lock);
  // A cancel completes the job's call first: the job's own result, when it
  // comes, finds nobody waiting and is dropped.
  std::vector<std::function<void()>> waiting;
  for (auto& [id, cancel] : running_) {
    if (cancel) waiting.push_back(std::exchange(cancel, nullptr));
  }
  lock.unlock();
  for (auto& cancel : waiting) cancel();
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

std::size_t available_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  // More CPUs than a default set holds, or no answer: fall back to the online count.
  const unsigned online = std::thread::hardware_concurrency();
  return online == 0 ? 1 : online;
}

boost::system::result<std::size_t, std::string> Runtime::worker_threads_from_env() {
  const char* value = std::getenv("TOKIO_WORKER_THREADS");
  if (value == nullptr) return available_cpus();
  const std::string_view text(value);
  const auto quoted = [&] { return std::string(" worker threads, got \"") + std::string(text) + "\""; };
  bool digits = !text.empty();
  std::size_t n = 0;
  bool too_many = false;
  for (char c : text) {
    if (c < '0' || c > '9') {
      digits = false;
      break;
    }
    // Keeps reading past the bound, so every non-digit is still seen.
    if (!too_many) n = n * 10 + static_cast<std::size_t>(c - '0');
    if (n > kMaxWorkerThreads) too_many = true;
  }
  if (!digits || n == 0) {
    return "TOKIO_WORKER_THREADS must be a positive number of" + quoted();
  }
  if (too_many) return "TOKIO_WORKER_THREADS must be at most " + std::to_string(kMaxWorkerThreads) + quoted();
  return n;
}

// One worker: its io_context, kept running by a work guard, and its thread.
// Its services are shut down and destroyed by the runtime, all workers' at
// once, since a task on one may hold sockets and timers of another.
struct Runtime::Worker {
  struct Context : asio::io_context {
    Context() : asio::io_context(1) {}  // one thread runs it; others may post to it
    using asio::io_context::destroy;
    using asio::io_context::shutdown;
  };
  Context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard{io.get_executor()};
  std::thread thread;
};

Runtime::Runtime(std::size_t worker_threads, HandlerFault on_handler_fault)
    : on_handler_fault_(std::move(on_handler_fault)) {
  workers_.reserve(worker_threads);
  try {
    for (std::size_t i = 0; i < worker_threads; ++i) {
      auto& w = *workers_.emplace_back(std::make_unique<Worker>());
      w.thread = std::thread([&io = w.io, &fault = on_handler_fault_] {
        // An io_context may be run again after a handler threw out of it.
        for (;;) {
          try {
            io.run();
            return;
          } catch (...) {
            if (!fault) runtime_fault("worker task failed", std::current_exception());
            fault(std::current_exception());
          }
        }
      });
    }
  } catch (const std::system_error&) {
    runtime_fault("Failed building the Runtime", std::current_exception());
  }
}

asio::any_io_executor Runtime::executor() {
  const std::size_t i = next_worker_.fetch_add(1, std::memory_order_relaxed) % workers_.size();
  return workers_[i]->io.get_executor();
}

Runtime::~Runtime() {
  for (auto& w : workers_) {
    w->guard.reset();
    w->io.stop();
  }
  for (auto& w : workers_) {
    if (w->thread.joinable()) w->thread.join();
  }
  // Tasks waiting for a blocking job are let go first: their completions
  // queue on the stopped workers and are destroyed with everything else, so
  // no agent waits for a slow job to see its connection close.
  pool_.abandon();
  // Pending handlers, and the coroutines they hold, are destroyed while every
  // worker's services still exist: a coroutine of one worker may hold a
  // socket or a strand of another.
  for (auto& w : workers_) w->io.shutdown();
  // The running jobs end in their own time; whatever they hold of the
  // workers is released before the services go.
  pool_.shutdown();
  for (auto& w : workers_) w->io.destroy();
}

}  // namespace ostrelan
