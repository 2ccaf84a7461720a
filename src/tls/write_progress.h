// Whether the writes on a stream still move. Its owner samples it with a
// timer every write_sample_period(limit): a write that waits for the peer and
// has moved no byte for `limit` is stalled, so a peer that stops reading holds
// nothing past that limit. A timer of the owner's own, not one per write: an
// idle stream costs one wake-up a period.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "tls/tls_stream.h"

namespace ostrelan {

using WriteClock = std::chrono::steady_clock;

constexpr WriteClock::duration write_sample_period(WriteClock::duration limit) {
  return std::max<WriteClock::duration>(limit / 4, std::chrono::milliseconds(1));
}

struct WriteProgress {
  std::uint64_t sent = 0;         // the stream's bytes sent at the last move
  WriteClock::time_point moved_at{};

  // Takes a sample at `now`: true once a waiting write has moved no byte for `limit`.
  bool stalled(const TlsStream& tls, WriteClock::time_point now, WriteClock::duration limit) {
    if (!tls.write_waiting() || tls.bytes_sent() != sent) {
      sent = tls.bytes_sent();
      moved_at = now;
      return false;
    }
    return now - moved_at >= limit;
  }
};

}  // namespace ostrelan
