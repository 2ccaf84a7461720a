// The time and count limits of the server. The shipped binary always uses the
// defaults; tests that run the server in-process shorten them. Each time limit
// is kept in one place, by a Deadline (runtime/deadline.h) of the operation it
// bounds, which ends that operation for certain when it passes.
#pragma once

#include <chrono>
#include <cstddef>

namespace ostrelan {

struct ServerLimits {
  using duration = std::chrono::steady_clock::duration;

  std::size_t pending_slots = 64;   // accepted connections not yet granted a tunnel
  std::size_t tunnel_slots = 512;   // granted tunnels
  duration preamble_deadline = std::chrono::seconds(10);   // the whole CONNECT head
  duration tunnel_slot_wait = std::chrono::seconds(10);    // waiting for a tunnel slot
  duration tls_handshake = std::chrono::seconds(10);       // from the leaf being ready
  duration request_head = std::chrono::seconds(30);        // per request head inside the tunnel
  duration upstream_response_head = std::chrono::seconds(30);
  duration body_idle = std::chrono::seconds(60);           // re-armed on every frame
  duration body_absolute = std::chrono::seconds(3600);     // from the body's wrapping
  duration write_stall = std::chrono::seconds(60);         // a write to the agent that moves no byte
  std::chrono::milliseconds accept_backoff{50};             // after running out of descriptors
};

}  // namespace ostrelan
