// A counting semaphore for coroutines: first come, first served; permits are
// owned values that give themselves back when destroyed. A wait completes on the
// awaiting coroutine's executor; racing one against a timer needs that
// coroutine on a strand (see Runtime).
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/system/error_code.hpp>

namespace ostrelan {

namespace asio = boost::asio;

class AsyncSemaphore {
 public:
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& o) noexcept : sem_(std::exchange(o.sem_, nullptr)) {}
    Permit& operator=(Permit&& o) noexcept {
      if (this != &o) {
        release();
        sem_ = std::exchange(o.sem_, nullptr);
      }
      return *this;
    }
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }

    explicit operator bool() const { return sem_ != nullptr; }
    void release() {
      if (auto* s = std::exchange(sem_, nullptr)) s->give_back();
    }

   private:
    friend class AsyncSemaphore;
    explicit Permit(AsyncSemaphore* s) : sem_(s) {}
    AsyncSemaphore* sem_ = nullptr;
  };

  explicit AsyncSemaphore(std::size_t permits) : available_(permits) {}
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  // A permit now, or none; never jumps ahead of a waiter.
  std::optional<Permit> try_acquire();

  // Waits its turn. Cancellation (e.g. losing a race) takes the waiter out of line.
  asio::awaitable<Permit> acquire();

  // Like acquire, but gives up after `timeout`.
  asio::awaitable<std::optional<Permit>> acquire_for(std::chrono::steady_clock::duration timeout);

  std::size_t available() const;
  // How many callers are in line.
  std::size_t waiting() const;

 private:
  using Handler = asio::any_completion_handler<void(boost::system::error_code, Permit)>;
  struct Waiter {
    std::optional<Handler> handler;  // Asio 1.81's move assignment of any_completion_handler recurses
    asio::any_io_executor executor;
    asio::cancellation_slot slot;
  };

  asio::awaitable<std::tuple<boost::system::error_code, Permit>> wait_turn(asio::any_io_executor ex);
  void give_back();
  void enqueue(Handler handler, asio::any_io_executor executor);
  static void finish(std::shared_ptr<Waiter> w, boost::system::error_code ec, Permit permit);

  mutable std::mutex mutex_;
  std::size_t available_;
  std::list<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace ostrelan
