/*
 * Keeps the free-permit count and a first-come line of waiters in one shared Core under one mutex;
 * the semaphore and every Permit hold that Core through a shared_ptr. A permit is handed out at
 * once only when none is queued. A permit given back goes straight to the oldest waiter, or raises
 * the count when nobody waits. Each completion is posted to the waiter's executor by finish. A
 * waiter's cancellation slot takes it out of line if it is still queued, completing it with
 * operation_aborted and an empty Permit.
 */
#include "runtime/semaphore.h"

#include <list>
#include <mutex>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ostrelan {

struct AsyncSemaphore::Core : std::enable_shared_from_this<Core> {
  using Handler = asio::any_completion_handler<void(boost::system::error_code, Permit)>;
  // Held by shared_ptr: the list owns it while queued, the posted completion keeps it alive, and
  // the cancellation handler only holds a weak reference.
  struct Waiter {
    std::optional<Handler> handler;  // Asio 1.81's move assignment of any_completion_handler recurses
    asio::any_io_executor executor;
    // Read from the handler before the handler is moved into the optional.
    asio::cancellation_slot slot;
  };

  explicit Core(std::size_t permits) : available(permits) {}

  void give_back();
  void enqueue(Handler handler, asio::any_io_executor executor);
  static void finish(std::shared_ptr<Waiter> w, boost::system::error_code ec, Permit permit);

  mutable std::mutex mutex;
  // While any waiter is queued this stays 0: it is raised only when the line is empty, and a
  // waiter is queued only when it is 0 or others already wait.
  std::size_t available;
  std::list<std::shared_ptr<Waiter>> waiters;
};

void AsyncSemaphore::Permit::release() {
  // Moving core_ out first leaves this Permit empty, so a second release or the destructor gives
  // nothing back twice.
  if (auto core = std::move(core_)) core->give_back();
}

AsyncSemaphore::AsyncSemaphore(std::size_t permits) : core_(std::make_shared<Core>(permits)) {}

std::optional<AsyncSemaphore::Permit> AsyncSemaphore::try_acquire() {
  std::lock_guard lock(core_->mutex);
  if (core_->available == 0 || !core_->waiters.empty()) return std::nullopt;
  --core_->available;
  return Permit(core_);
}

std::size_t AsyncSemaphore::available() const {
  std::lock_guard lock(core_->mutex);
  return core_->available;
}

std::size_t AsyncSemaphore::waiting() const {
  std::lock_guard lock(core_->mutex);
  return core_->waiters.size();
}

// Posting means a handler never runs inside enqueue or give_back, nor while the mutex is held.
void AsyncSemaphore::Core::finish(std::shared_ptr<Waiter> w, boost::system::error_code ec, Permit permit) {
  auto executor = w->executor;
  asio::post(executor, [w = std::move(w), ec, permit = std::move(permit)]() mutable {
    // Detaches the cancellation handler set in enqueue, so a signal after completion does nothing.
    if (w->slot.is_connected()) w->slot.clear();
    std::move (*w->handler)(ec, std::move(permit));
  });
}

void AsyncSemaphore::Core::give_back() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(mutex);
    if (waiters.empty()) {
      ++available;
      return;
    }
    // The front is the oldest waiter, which keeps the order first come, first served.
    next = std::move(waiters.front());
    waiters.pop_front();
  }
  // The permit passes straight to the first waiter; if that waiter's result is
  // thrown away, the Permit's destructor hands it on again.
  finish(std::move(next), {}, Permit(shared_from_this()));
}

void AsyncSemaphore::Core::enqueue(Handler handler, asio::any_io_executor executor) {
  auto w = std::make_shared<Waiter>();
  w->executor = std::move(executor);
  w->slot = asio::get_associated_cancellation_slot(handler);
  w->handler.emplace(std::move(handler));
  std::unique_lock lock(mutex);
  // Same test as try_acquire: a free permit is taken only when nobody is in line.
  if (available > 0 && waiters.empty()) {
    --available;
    lock.unlock();
    finish(std::move(w), {}, Permit(shared_from_this()));
    return;
  }
  waiters.push_back(w);
  if (w->slot.is_connected()) {
    // The Core is held weakly so a pending slot handler does not keep the semaphore's state alive.
    w->slot.assign([core = weak_from_this(), weak = std::weak_ptr<Waiter>(w)](asio::cancellation_type) {
      auto self = core.lock();
      // The Core is gone, so there is no line to leave.
      if (!self) return;
      std::shared_ptr<Waiter> mine;
      {
        std::lock_guard guard(self->mutex);
        // An expired waiter locks to null, which matches no queued entry.
        auto waiter = weak.lock();
        // Still in line? Then take it out; otherwise a permit is already on its way.
        for (auto i = self->waiters.begin(); i != self->waiters.end(); ++i) {
          if (*i == waiter) {
            mine = std::move(*i);
            self->waiters.erase(i);
            break;
          }
        }
      }
      // Completed outside the mutex, with an empty Permit, so nothing is given back for it.
      if (mine) finish(std::move(mine), asio::error::operation_aborted, Permit());
    });
  }
}

asio::awaitable<std::tuple<boost::system::error_code, AsyncSemaphore::Permit>> AsyncSemaphore::wait_turn(
    asio::any_io_executor ex) {
  // as_tuple delivers the error code as a value, so cancellation reaches the caller without an
  // exception.
  auto token = asio::as_tuple(asio::use_awaitable);
  return asio::async_initiate<decltype(token), void(boost::system::error_code, Permit)>(
      [core = core_, ex](auto handler) {
        // The handler's own executor if it has one, otherwise the awaiting coroutine's.
        auto executor = asio::get_associated_executor(handler, ex);
        core->enqueue(Core::Handler(std::move(handler)), std::move(executor));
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
  // A free permit with nobody in line needs no timer.
  if (auto p = try_acquire()) co_return std::move(p);
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, timeout);
  // The || operator cancels whichever side loses: a timer win cancels wait_turn, which takes the
  // waiter out of line.
  auto outcome = co_await (wait_turn(ex) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (outcome.index() == 0) {
    auto& [ec, permit] = std::get<0>(outcome);
    // An error here means the wait was aborted, and the caller gets nullopt as on a timeout.
    if (!ec) co_return std::move(permit);
  }
  co_return std::nullopt;
}

}  // namespace ostrelan
