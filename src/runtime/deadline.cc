#include "runtime/deadline.h"

#include <cstdint>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ostrelan {

namespace asio = boost::asio;
using Clock = Deadline::Clock;

Clock::time_point saturating_after(Clock::time_point now, Clock::duration d) {
  return d > Clock::time_point::max() - now ? Clock::time_point::max() : now + d;
}

struct Deadline::State {
  State(const asio::any_io_executor& ex, End e) : timer(ex), end(std::move(e)) {}

  asio::steady_timer timer;
  End end;
  std::function<bool()> stalled;  // a sampled limit's question
  Clock::duration period{};
  Clock::time_point at = Clock::time_point::max();
  Clock::time_point timer_at = Clock::time_point::max();  // of the wait in progress
  std::uint64_t wait_id = 0;                               // a wait replaced by a sooner one leaves it be
  bool waiting = false;
  bool armed = false;
  bool expired = false;
};

namespace {

void start_wait(const std::shared_ptr<Deadline::State>& s);

void on_timer(const std::shared_ptr<Deadline::State>& s) {
  if (!s->armed) return;
  const auto now = Clock::now();
  if (now < s->at) return start_wait(s);  // moved by progress since the wait began
  if (s->stalled && !s->stalled()) {
    s->at = saturating_after(now, s->period);
    return start_wait(s);
  }
  s->armed = false;
  s->expired = true;
  s->end();
}

void start_wait(const std::shared_ptr<Deadline::State>& s) {
  if (s->at == Clock::time_point::max()) return;  // never passes: nothing to wait for
  s->timer.expires_at(s->at);
  s->timer_at = s->at;
  s->waiting = true;
  // The handler holds the state weakly: the owner's end (the state dies with
  // the Deadline) ends the wait, and a handler already queued finds nothing.
  s->timer.async_wait([weak = std::weak_ptr<Deadline::State>(s), id = ++s->wait_id](const boost::system::error_code&) {
    auto held = weak.lock();
    if (!held || held->wait_id != id) return;
    held->waiting = false;
    on_timer(held);
  });
}

}  // namespace

Deadline::Deadline(const asio::any_io_executor& ex, End end) : state_(std::make_shared<State>(ex, std::move(end))) {}

Deadline::Deadline(const asio::any_io_executor& ex, Clock::duration limit, End end) : Deadline(ex, std::move(end)) {
  extend(limit);
}

Deadline::Deadline(const asio::any_io_executor& ex, Clock::time_point at, End end) : Deadline(ex, std::move(end)) {
  arm_at(at);
}

Deadline::~Deadline() {
  state_->armed = false;
  state_->timer.cancel();
}

void Deadline::arm_at(Clock::time_point at) {
  auto& s = *state_;
  s.armed = true;
  s.expired = false;
  s.at = at;
  // A wait that ends no later than `at` looks again when it ends; only a
  // sooner limit needs a wait of its own.
  if (!s.waiting || at < s.timer_at) start_wait(state_);
}

void Deadline::extend(Clock::duration limit) { arm_at(saturating_after(Clock::now(), limit)); }

void Deadline::watch(Clock::duration period, std::function<bool()> stalled) {
  state_->stalled = std::move(stalled);
  state_->period = period;
  extend(period);
}

void Deadline::disarm() {
  auto& s = *state_;
  s.armed = false;
  if (!s.waiting) return;
  // The wait goes too: a limit armed only while its operation waits leaves
  // nothing pending between operations.
  s.waiting = false;
  ++s.wait_id;
  s.timer.cancel();
}

bool Deadline::expired() const { return state_->expired; }

Latch::Latch(const asio::any_io_executor& ex) : timer_(ex, Clock::time_point::max()) {}

void Latch::set() {
  set_ = true;
  timer_.cancel();
}

asio::awaitable<void> Latch::wait() {
  while (!set_) {
    auto [ec] = co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec != asio::error::operation_aborted) continue;  // the maximum never passes
    // Cancelled: by set(), or the waiter's own cancellation; either way it stops waiting.
    co_return;
  }
}

}  // namespace ostrelan
