// Whether the writes on a stream still move. Its owner samples it every
// write_sample_period(limit) (watch_writes, below): a write that waits for the
// peer and has moved no byte for `limit` is stalled, so a peer that stops
// reading holds nothing past that limit. One watch per stream, not one per
// write: an idle stream costs one wake-up a period.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "runtime/deadline.h"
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

// The write-stall limit of `tls`, kept by `deadline`, whose end aborts the
// stream: a sample every write_sample_period(limit), and the end once a write
// waiting for the peer has made no progress for `limit`. The watch ends with
// the deadline's owner.
inline void watch_writes(Deadline& deadline, const TlsStream& tls, WriteClock::duration limit) {
  WriteProgress progress;
  progress.sent = tls.bytes_sent();
  progress.moved_at = WriteClock::now();
  deadline.watch(write_sample_period(limit), [&tls, limit, progress]() mutable {
    return progress.stalled(tls, WriteClock::now(), limit);
  });
}

}  // namespace ostrelan
