#include "tunnel/deadline_body.h"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ostrelan {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using Frame = ProxyResult<std::span<const std::byte>>;

constexpr auto kReadyGrace = std::chrono::milliseconds(1);

// A deadline `d` from now that saturates instead of overflowing.
Clock::time_point after(Clock::time_point now, Clock::duration d) {
  return d > Clock::time_point::max() - now ? Clock::time_point::max() : now + d;
}

class DeadlineBody final : public BodyStream {
 public:
  DeadlineBody(BodyStreamPtr inner, const asio::any_io_executor& ex, Clock::duration idle, Clock::duration absolute)
      : inner_(std::move(inner)), timer_(ex), idle_period_(idle) {
    const auto now = Clock::now();
    idle_deadline_ = after(now, idle);
    absolute_deadline_ = after(now, absolute);
  }

  // The absolute deadline is checked first; a frame or the end that is ready
  // wins over an idle deadline that passed at the same time.
  asio::awaitable<Frame> next_frame() override {
    const auto now = Clock::now();
    if (now >= absolute_deadline_) co_return ProxyError::make(kBodyAbsoluteCode, kBodyAbsoluteDetail);
    // A deadline that passed as a frame came in let that frame through, but
    // the body was stopped.
    if (expired_) co_return ProxyError::make(kBodyIdleCode, kBodyIdleDetail);
    // A body at its end, or with a frame in hand, answers at once: no
    // deadline can pass while it does, so it is read without a race (and
    // without a task of its own).
    if (inner_->is_end_stream() || inner_->frame_ready()) {
      auto frame = co_await inner_->next_frame();
      if (frame.has_value() && !frame->empty()) idle_deadline_ = after(Clock::now(), idle_period_);
      co_return frame;
    }
    // One timer serves both deadlines: it waits for whichever comes first. A
    // reader that comes back after the idle deadline (it was slow, not the
    // body) still gets a frame that the inner body has ready.
    timer_.expires_at(std::min(std::max(idle_deadline_, now + kReadyGrace), absolute_deadline_));
    auto ex = co_await asio::this_coro::executor;
    // The expiry stops the inner body for certain before the group cancels
    // it: the group waits for the read to end, and a cancellation alone can
    // miss a read that is between two steps.
    auto expiry = timer_.async_wait(asio::deferred([this](boost::system::error_code ec) {
      if (!ec) {
        expired_ = true;
        inner_->abort();
      }
      return asio::deferred.values(ec);
    }));
    auto [order, failure, frame, timer_ec] =
        co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, inner_->next_frame(), asio::deferred),
                                                         std::move(expiry))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    const bool timer_first = order[0] == 1;
    if (timer_first && !timer_ec && Clock::now() >= absolute_deadline_)
      co_return ProxyError::make(kBodyAbsoluteCode, kBodyAbsoluteDetail);
    if (!timer_first && failure) std::rethrow_exception(failure);  // ends the connection in its task
    // An inner result that was ready when the timer fired still counts; an
    // error then is only the cancellation the timer caused.
    if (!failure && (!timer_first || frame.has_value())) {
      if (frame.has_value() && !frame->empty()) idle_deadline_ = after(Clock::now(), idle_period_);
      co_return frame;
    }
    co_return ProxyError::make(kBodyIdleCode, kBodyIdleDetail);
  }

  bool is_end_stream() const override { return inner_->is_end_stream(); }
  bool frame_ready() const override { return inner_->frame_ready(); }
  std::optional<std::uint64_t> exact_length() const override { return inner_->exact_length(); }
  void abort() override { inner_->abort(); }
  void on_abandoned(std::function<void()> hook) override { inner_->on_abandoned(std::move(hook)); }

 private:
  BodyStreamPtr inner_;
  asio::steady_timer timer_;
  Clock::duration idle_period_;
  Clock::time_point idle_deadline_;
  Clock::time_point absolute_deadline_;
  bool expired_ = false;  // a deadline stopped the inner body
};

}  // namespace

BodyStreamPtr new_deadline_body(BodyStreamPtr inner, const asio::any_io_executor& ex, Clock::duration idle,
                                Clock::duration absolute) {
  return std::make_unique<DeadlineBody>(std::move(inner), ex, idle, absolute);
}

}  // namespace ostrelan
