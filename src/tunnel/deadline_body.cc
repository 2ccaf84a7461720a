#include "tunnel/deadline_body.h"

#include <algorithm>

#include "runtime/deadline.h"

namespace ostrelan {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using Frame = ProxyResult<std::span<const std::byte>>;

constexpr auto kReadyGrace = std::chrono::milliseconds(1);

// Both limits belong to the read of the inner body that waits for the peer:
// armed only while it waits, they end it when they pass (abort(): every read
// of the inner body, pending or later, fails), and they end with the wrapper.
// Between reads nothing is armed; the absolute deadline is then looked at
// when the next read starts.
class DeadlineBody final : public WrappingBody {
 public:
  DeadlineBody(BodyStreamPtr inner, const asio::any_io_executor& ex, Clock::duration idle, Clock::duration absolute)
      : WrappingBody(std::move(inner)),
        idle_period_(idle),
        idle_deadline_(saturating_after(Clock::now(), idle)),
        absolute_deadline_(saturating_after(Clock::now(), absolute)),
        absolute_(ex, [this] { inner_->abort(); }),
        idle_(ex, [this] { inner_->abort(); }) {}

  // The absolute deadline is checked first; a frame or the end that is ready
  // wins over an idle deadline that passed at the same time.
  asio::awaitable<Frame> next_frame() override {
    const auto now = Clock::now();
    if (now >= absolute_deadline_) co_return absolute_error();
    // A deadline that passed as a frame came in let that frame through, but
    // the body was stopped.
    if (idle_.expired()) co_return idle_error();
    // A body at its end, or with a frame in hand, answers at once: no
    // deadline can pass while it does.
    if (!inner_->is_end_stream() && !inner_->frame_ready()) {
      // A reader that comes back after the idle deadline (it was slow, not
      // the body) still gets a frame that the inner body has ready.
      idle_.arm_at(std::max(idle_deadline_, now + kReadyGrace));
      absolute_.arm_at(absolute_deadline_);
    }
    auto frame = co_await inner_->next_frame();
    idle_.disarm();
    absolute_.disarm();
    if (absolute_.expired()) co_return absolute_error();
    // An inner result that was ready when the idle limit passed still
    // counts; an error then is only the abort the limit caused.
    if (frame.has_value()) {
      if (!frame->empty()) idle_deadline_ = saturating_after(Clock::now(), idle_period_);
      co_return frame;
    }
    if (idle_.expired()) co_return idle_error();
    co_return frame;
  }

 private:
  static ProxyError absolute_error() { return ProxyError::make(kBodyAbsoluteCode, kBodyAbsoluteDetail); }
  static ProxyError idle_error() { return ProxyError::make(kBodyIdleCode, kBodyIdleDetail); }

  Clock::duration idle_period_;
  Clock::time_point idle_deadline_;
  Clock::time_point absolute_deadline_;
  Deadline absolute_;
  Deadline idle_;
};

}  // namespace

BodyStreamPtr new_deadline_body(BodyStreamPtr inner, const asio::any_io_executor& ex, Clock::duration idle,
                                Clock::duration absolute) {
  return std::make_unique<DeadlineBody>(std::move(inner), ex, idle, absolute);
}

}  // namespace ostrelan
