// The one record that serve shares with every connection and request: filled
// once at the end of set-up, then read-only apart from its internally
// synchronised parts (the two semaphores, the upstream pool, the leaf cache).
#pragma once

#include <memory>

#include "core/secure_memory.h"
#include "runtime/semaphore.h"
#include "server/server_limits.h"

namespace ostrelan {

struct CaState;
class VaultClient;
class UpstreamClient;

struct ServerState {
  std::shared_ptr<UpstreamClient> upstream_client;
  std::shared_ptr<const ZeroizingString> expected_auth;  // null: no authorisation asked for
  bool allow_private = false;                            // lifts the network guard
  std::shared_ptr<CaState> ca;
  std::shared_ptr<const VaultClient> vault;
  std::shared_ptr<AsyncSemaphore> tunnel_slots;   // one permit per granted tunnel
  std::shared_ptr<AsyncSemaphore> pending_slots;  // one permit per accepted, not yet granted, connection
  ServerLimits limits;                            // the defaults in the shipped binary
};

}  // namespace ostrelan
