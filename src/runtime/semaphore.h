// A counting semaphore for coroutines: first come, first served; permits are
// owned values that give themselves back when destroyed. A wait completes on the
// awaiting coroutine's executor; racing one against a timer needs that
// coroutine on a strand (see Runtime).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace ostrelan {

namespace asio = boost::asio;

class AsyncSemaphore {
  struct Core;

 public:
  // Shares the semaphore's count and line, so a permit given back after the
  // semaphore itself is gone (a task torn down late) touches nothing freed.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& o) noexcept = default;
    Permit& operator=(Permit&& o) noexcept {
      if (this != &o) {
        release();
        core_ = std::move(o.core_);
      }
      return *this;
    }
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }

    explicit operator bool() const { return core_ != nullptr; }
    void release();

   private:
    friend class AsyncSemaphore;
    explicit Permit(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    std::shared_ptr<Core> core_;
  };

  explicit AsyncSemaphore(std::size_t permits);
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
  asio::awaitable<std::tuple<boost::system::error_code, Permit>> wait_turn(asio::any_io_executor ex);

  std::shared_ptr<Core> core_;
};

}  // namespace ostrelan
