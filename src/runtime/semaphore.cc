#include "runtime/semaphore.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ostrelan {

std::optional<AsyncSemaphore::Permit> AsyncSemaphore::try_acquire() {
  std::lock_guard lock(mutex_);
  if (available_ == 0 || !waiters_.empty()) return std::nullopt;
  --available_;
  return Permit(this);
}

std::size_t AsyncSemaphore::available() const {
  std::lock_guard lock(mutex_);
  return available_;
}

std::size_t AsyncSemaphore::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

void AsyncSemaphore::finish(std::shared_ptr<Waiter> w, boost::system::error_code ec, Permit permit) {
  auto executor = w->executor;
  asio::post(executor, [w = std::move(w), ec, permit = std::move(permit)]() mutable {
    if (w->slot.is_connected()) w->slot.clear();
    std::move (*w->handler)(ec, std::move(permit));
  });
}

void AsyncSemaphore::give_back() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
      ++available_;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  // The permit passes straight to the first waiter; if that waiter's result is
  // thrown away, the Permit's destructor hands it on again.
  finish(std::move(next), {}, Permit(this));
}

void AsyncSemaphore::enqueue(Handler handler, asio::any_io_executor executor) {
  auto w = std::make_shared<Waiter>();
  w->executor = std::move(executor);
  w->slot = asio::get_associated_cancellation_slot(handler);
  w->handler.emplace(std::move(handler));
  std::unique_lock lock(mutex_);
  if (available_ > 0 && waiters_.empty()) {
    --available_;
    lock.unlock();
    finish(std::move(w), {}, Permit(this));
    return;
  }
  waiters_.push_back(w);
  if (w->slot.is_connected()) {
    w->slot.assign([this, weak = std::weak_ptr<Waiter>(w)](asio::cancellation_type) {
      std::shared_ptr<Waiter> mine;
      {
        std::lock_guard guard(mutex_);
        auto self = weak.lock();
        // Still in line? Then take it out; otherwise a permit is already on its way.
        for (auto i = waiters_.begin(); i != waiters_.end(); ++i) {
          if (*i == self) {
            mine = std::move(*i);
            waiters_.erase(i);
            break;
          }
        }
      }
      if (mine) finish(std::move(mine), asio::error::operation_aborted, Permit());
    });
  }
}

asio::awaitable<std::tuple<boost::system::error_code, AsyncSemaphore::Permit>> AsyncSemaphore::wait_turn(
    asio::any_io_executor ex) {
  auto token = asio::as_tuple(asio::use_awaitable);
  return asio::async_initiate<decltype(token), void(boost::system::error_code, Permit)>(
      [this, ex](auto handler) {
        auto executor = asio::get_associated_executor(handler, ex);
        enqueue(Handler(std::move(handler)), std::move(executor));
      },
      token);
}

// The executor is read in a statement of its own: GCC 12 mishandles a co_await
// nested inside the operands of another.
asio::awaitable<AsyncSemaphore::Permit> AsyncSemaphore::acquire() {
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto [ec, permit] = co_await wait_turn(std::move(ex));
  // On cancellation the permit is empty: the awaiting coroutine is being torn down.
  co_return std::move(permit);
}

asio::awaitable<std::optional<AsyncSemaphore::Permit>> AsyncSemaphore::acquire_for(
    std::chrono::steady_clock::duration timeout) {
  using namespace asio::experimental::awaitable_operators;
  if (auto p = try_acquire()) co_return std::move(p);
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, timeout);
  auto outcome = co_await (wait_turn(ex) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (outcome.index() == 0) {
    auto& [ec, permit] = std::get<0>(outcome);
    if (!ec) co_return std::move(permit);
  }
  co_return std::nullopt;
}

}  // namespace ostrelan
