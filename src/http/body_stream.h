// One streaming body, read frame by frame: the agent's request body going
// upstream and the upstream response body going back to the agent. Bodies are
// never buffered whole; each frame passes through unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "errors/result.h"

namespace ostrelan {

class BodyStream {
 public:
  virtual ~BodyStream() = default;

  // The next frame of data, valid until the next call or the body's release.
  // An empty span is the end of the body; frames themselves are never empty.
  // The first error ends the body: the reader gives up on it.
  virtual boost::asio::awaitable<ProxyResult<std::span<const std::byte>>> next_frame() = 0;

  // True when nothing (more) will come: an empty body, or a known remaining length of zero.
  // next_frame then answers at once, without waiting for a peer.
  virtual bool is_end_stream() const = 0;

  // True when next_frame would answer at once (a frame already received, or
  // the end), without waiting for a peer. False when that is not known.
  virtual bool frame_ready() const { return false; }

  // The exact remaining length when it is known; the writer frames the body with
  // Content-Length then, else with chunked transfer coding.
  virtual std::optional<std::uint64_t> exact_length() const = 0;

  // Ends a next_frame that waits for the peer, and every later one, with an
  // error: how a deadline stops a body for certain, where a one-shot
  // cancellation could land between two steps of a read and be missed. A
  // body that never waits has nothing to do. Called on the body's strand.
  virtual void abort() {}

  // `hook` runs, on the body's strand, if the body's source goes away for
  // good (its tunnel ends) while the body is still being read: the reader,
  // which may be busy elsewhere, stops then.
  virtual void on_abandoned(std::function<void()> hook) { (void)hook; }
};

using BodyStreamPtr = std::unique_ptr<BodyStream>;

// A body that hands on another's frames, changing only how they are read:
// everything but next_frame is the inner body's. The inner body is the
// wrapper's first member, so it outlives whatever the wrapper adds.
class WrappingBody : public BodyStream {
 public:
  explicit WrappingBody(BodyStreamPtr inner) : inner_(std::move(inner)) {}

  bool is_end_stream() const override { return inner_->is_end_stream(); }
  bool frame_ready() const override { return inner_->frame_ready(); }
  std::optional<std::uint64_t> exact_length() const override { return inner_->exact_length(); }
  void abort() override { inner_->abort(); }
  void on_abandoned(std::function<void()> hook) override { inner_->on_abandoned(std::move(hook)); }

 protected:
  BodyStreamPtr inner_;
};

}  // namespace ostrelan
