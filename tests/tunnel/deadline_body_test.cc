/*
 * Tests the wrapper that new_deadline_body puts around a BodyStream, which enforces an idle
 * deadline and an absolute deadline. The wrapper should pass frames, the end and inner errors
 * through, let each frame push the idle deadline back, and fail a stalled or overlong body with
 * OL-5072 or OL-5073. ScriptedBody plays a timed list of steps on a timer of the test's
 * io_context. read_all drains the wrapped body into an Outcome, and run_body builds both on a
 * fresh io_context and runs it for at most 10 s. DeafBody ignores cancellation and stops only on
 * abort(), so it shows that a deadline still ends such a read.
 */
#include "tunnel/deadline_body.h"

#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace ostrelan {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Frame = ProxyResult<std::span<const std::byte>>;

// A body that plays a script: each step waits its delay, then yields a frame,
// the end or an error. Past the script it never answers (until aborted).
struct Step {
  // Wait before this step yields, counted from the next_frame call that plays it.
  std::chrono::milliseconds delay;
  enum Kind { kData, kEnd, kError } kind = kData;
  std::string data = "frame";
};

class ScriptedBody final : public BodyStream {
 public:
  ScriptedBody(asio::any_io_executor ex, std::vector<Step> steps) : timer_(ex), steps_(std::move(steps)) {}

  asio::awaitable<Frame> next_frame() override {
    // Taken before the abort check: past the script the timer is set for an hour, so only abort()
    // or a deadline of the wrapper ends that wait.
    const bool stall = next_ >= steps_.size();
    // Once aborted, every later call fails at once without arming the timer.
    if (aborted_) co_return ProxyError::make("OL-5070", "aborted");
    timer_.expires_after(stall ? std::chrono::hours(1) : steps_[next_].delay);
    // A step whose time had come before the abort still happens.
    auto [ec] = co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    // A cancelled wait leaves next_ unchanged, so the step it waited for is not consumed.
    if (ec) co_return ProxyError::make("OL-5070", "aborted");
    // The step counts as played only here, after its wait completed.
    const auto& step = steps_[next_++];
    if (step.kind == Step::kError) co_return ProxyError::make("OL-5070", "inner failure");
    if (step.kind == Step::kEnd) {
      // Set before the empty frame is returned, so is_end_stream() already reports true when the
      // reader sees the end.
      done_ = true;
      co_return std::span<const std::byte>();
    }
    // The span points into steps_, so it stays valid for as long as the body does.
    co_return std::as_bytes(std::span(step.data));
  }
  bool is_end_stream() const override { return done_; }
  // A fixed value lets ReportsTheInnerBodysLengthAndEnd see that the wrapper passes on the inner
  // body's length.
  std::optional<std::uint64_t> exact_length() const override { return 42; }
  // Ends the wait for the next step, and every later one.
  void abort() override {
    // Set before the cancel, so a next_frame that starts after the abort fails at once and does
    // not wait for an hour.
    aborted_ = true;
    timer_.cancel();
  }

 private:
  asio::steady_timer timer_;
  bool aborted_ = false;
  std::vector<Step> steps_;
  std::size_t next_ = 0;
  bool done_ = false;
};

// What the reader saw: the frames in order, whether the end came, and the display text of the
// error, which stays empty when there was none.
struct Outcome {
  std::vector<std::string> frames;
  bool ended = false;
  std::string error;
};

// Reads frames until the first error or the first empty frame. An empty frame is the end.
asio::awaitable<void> read_all(BodyStream& body, Outcome& out) {
  for (;;) {
    auto f = co_await body.next_frame();
    if (!f) {
      out.error = f.error().display();
      co_return;
    }
    if (f->empty()) {
      out.ended = true;
      co_return;
    }
    // Each frame is copied out before the next read.
    out.frames.emplace_back(reinterpret_cast<const char*>(f->data()), f->size());
  }
}

// The 10 s run is only an outer bound on the test. In every test here the end, an error or a
// deadline finishes reading sooner.
Outcome run_body(std::vector<Step> steps, std::chrono::milliseconds idle, std::chrono::milliseconds absolute) {
  asio::io_context io;
  auto body = new_deadline_body(std::make_unique<ScriptedBody>(io.get_executor(), std::move(steps)),
                                io.get_executor(), idle, absolute);
  Outcome out;
  // Rethrowing makes an exception from the coroutine escape io.run_for, so the test fails instead
  // of passing silently.
  asio::co_spawn(io, read_all(*body, out), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run_for(10s);
  return out;
}

TEST(DeadlineBody, PassesFramesThroughAndEnds) {
  // Every step is due at once, and both deadlines are far away.
  auto out = run_body({{0ms, Step::kData, "one"}, {0ms, Step::kData, "two"}, {0ms, Step::kEnd}}, 1s, 10s);
  EXPECT_EQ(out.frames, (std::vector<std::string>{"one", "two"}));
  EXPECT_TRUE(out.ended);
  EXPECT_EQ(out.error, "");
}

TEST(DeadlineBody, EachFramePushesTheIdleDeadline) {
  // Six frames 40 ms apart take far longer than the 100 ms idle period.
  std::vector<Step> steps(6, Step{40ms});
  // The end comes right after the sixth frame, with no wait.
  steps.push_back({0ms, Step::kEnd});
  // Six 40 ms gaps take about 240 ms. That is more than the 100 ms idle period but no gap exceeds
  // it, and the total stays well within the 10 s absolute deadline.
  auto out = run_body(steps, 100ms, 10s);
  EXPECT_EQ(out.frames.size(), 6u);
  EXPECT_TRUE(out.ended) << out.error;
}

TEST(DeadlineBody, AStalledBodyFailsWithTheIdleError) {
  // The first frame arrives, then the script stalls. After 50 ms without progress the idle
  // deadline fails the read.
  auto out = run_body({{0ms, Step::kData, "first"}}, 50ms, 10s);
  EXPECT_EQ(out.frames, (std::vector<std::string>{"first"}));
  EXPECT_FALSE(out.ended);
  EXPECT_EQ(out.error,
            "OL-5072: body made no progress within the idle timeout; tearing down the tunnel");
}

TEST(DeadlineBody, ASteadyBodyIsCutOffAtTheAbsoluteDeadline) {
  // A hundred frames 20 ms apart would take about 2 s. No gap reaches the 200 ms idle period, so
  // only the 150 ms absolute deadline cuts in, after about seven frames. The bounds below leave
  // slack for timing.
  std::vector<Step> steps(100, Step{20ms});
  auto out = run_body(steps, 200ms, 150ms);
  EXPECT_GE(out.frames.size(), 3u);
  EXPECT_LT(out.frames.size(), 100u);
  EXPECT_EQ(out.error, "OL-5073: body exceeded the absolute transfer deadline; tearing down the tunnel");
}

TEST(DeadlineBody, InnerErrorsPassUnchanged) {
  // The inner body's own error reaches the reader as it is, not replaced by a deadline error.
  auto out = run_body({{0ms, Step::kError}}, 1s, 10s);
  EXPECT_EQ(out.error, "OL-5070: inner failure");
}

TEST(DeadlineBody, TheEndWinsOverAnIdleDeadlineThatPassedInTheSamePoll) {
  asio::io_context io;
  // The inner end is due 5 ms after the idle deadline; nothing runs until both are due,
  // and the deadline's timer, due first, completes first.
  auto body = new_deadline_body(std::make_unique<ScriptedBody>(io.get_executor(), std::vector<Step>{{25ms, Step::kEnd}}),
                                io.get_executor(), 20ms, 10s);
  Outcome out;
  asio::co_spawn(io, read_all(*body, out), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  // The polls start the read, so the inner step's timer and the idle timer are armed before the
  // clock moves on.
  for (int i = 0; i < 10; ++i) io.poll();  // both waits are now armed
  // 60 ms passes both the 20 ms idle deadline and the 25 ms end step, so both are due when the io
  // resumes.
  std::this_thread::sleep_for(60ms);
  io.run_for(10s);
  EXPECT_TRUE(out.ended) << out.error;
}

// A body whose read a cancellation cannot reach, as a read between two of its
// steps is: only abort() stops it.
class DeafBody final : public BodyStream {
 public:
  // The timer is set to expire an hour after construction.
  explicit DeafBody(asio::any_io_executor ex) : timer_(ex, std::chrono::hours(1)) {}
  asio::awaitable<Frame> next_frame() override {
    // Binding an empty slot stops any cancellation of the caller from reaching this wait. Only the
    // timer.cancel() in abort() ends it early.
    co_await timer_.async_wait(asio::bind_cancellation_slot(asio::cancellation_slot(), asio::as_tuple(asio::use_awaitable)));
    co_return ProxyError::make("OL-5070", "aborted");
  }
  void abort() override { timer_.cancel(); }
  bool is_end_stream() const override { return false; }
  std::optional<std::uint64_t> exact_length() const override { return std::nullopt; }

 private:
  asio::steady_timer timer_;
};

TEST(DeadlineBody, ADeadlineStopsAReadThatACancellationCannotReach) {
  // The test runs once with the idle deadline short and once with the absolute deadline short. The
  // error must name whichever one fired.
  for (const bool idle : {true, false}) {
    asio::io_context io;
    auto body = new_deadline_body(std::make_unique<DeafBody>(io.get_executor()), io.get_executor(),
                                  idle ? 30ms : 10s, idle ? 10s : 30ms);
    Outcome out;
    asio::co_spawn(io, read_all(*body, out), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    // 3 s is far beyond the 30 ms deadline. If the deadline could not stop the read, the error
    // would stay empty.
    io.run_for(3s);
    EXPECT_EQ(out.error, idle ? "OL-5072: body made no progress within the idle timeout; tearing down the tunnel"
                              : "OL-5073: body exceeded the absolute transfer deadline; tearing down the tunnel");
  }
}

TEST(DeadlineBody, ReportsTheInnerBodysLengthAndEnd) {
  asio::io_context io;
  // The script is empty and the io never runs, so only the query methods are checked.
  auto body = new_deadline_body(std::make_unique<ScriptedBody>(io.get_executor(), std::vector<Step>{}),
                                io.get_executor(), 1s, 1s);
  EXPECT_EQ(body->exact_length(), 42u);
  EXPECT_FALSE(body->is_end_stream());
}

}  // namespace
}  // namespace ostrelan
