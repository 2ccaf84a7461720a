// Whether the writes on a stream still move. Its owner samples it with a
// timer every write_sample_period(limit): a write that waits for the peer
// while the peer has taken no byte for `limit` is stalled, so a peer that
// stops reading holds nothing past that limit.
//
// What the peer takes is what leaves the kernel's send queue (bytes handed to
// the socket less those it still holds), not what is handed to the socket: a
// full socket buffer only reports room again once a large part of it has
// drained, so a reader that takes a little at a time may leave a write
// waiting far longer than the limit while it keeps taking bytes. A stall is
// seen between `limit` and `limit` plus one period after the peer's last byte.
//
// A timer of the owner's own, not one per write: an idle stream costs one
// wake-up a period, and only a waiting write asks the kernel for its queue.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "platform/send_queue.h"
#include "tls/tls_stream.h"

namespace ostrelan {

using WriteClock = std::chrono::steady_clock;

// A quarter of the limit, and at most a second: a 60 s limit fires 60 to 61 s
// after the peer's last byte.
constexpr WriteClock::duration write_sample_period(WriteClock::duration limit) {
  return std::clamp<WriteClock::duration>(limit / 4, std::chrono::milliseconds(1), std::chrono::seconds(1));
}

struct WriteProgress {
  std::uint64_t taken = 0;  // what the peer had taken of the stream's bytes at the last move
  WriteClock::time_point moved_at{};

  // Takes a sample at `now`: true once a waiting write has seen the peer take
  // no byte for `limit`.
  bool stalled(TlsStream& tls, WriteClock::time_point now, WriteClock::duration limit) {
    if (!tls.write_waiting()) {
      moved_at = now;
      return false;
    }
    // Where the system cannot tell what is queued, what was handed over counts.
    const std::uint64_t sent = tls.bytes_sent();
    const std::uint64_t queued = unacknowledged_bytes(tls.next_layer().native_handle()).value_or(0);
    const std::uint64_t now_taken = sent - std::min(queued, sent);
    if (now_taken != taken) {
      taken = now_taken;
      moved_at = now;
      return false;
    }
    return now - moved_at >= limit;
  }
};

}  // namespace ostrelan
