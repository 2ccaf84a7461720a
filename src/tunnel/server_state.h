// The one record that serve shares with every connection and request: filled
// once at the end of set-up, then read-only apart from its internally
// synchronised parts (the two semaphores, the upstream pool, the leaf cache).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/secure_memory.h"
#include "errors/result.h"
#include "runtime/semaphore.h"
#include "tunnel/server_limits.h"

namespace ostrelan {

class BlockingPool;
struct CaState;
class VaultClient;
class UpstreamClient;

struct ServerState;
// What a connection becomes after the 200 reply.
using TunnelFn = boost::asio::awaitable<ProxyResult<void>> (*)(boost::asio::ip::tcp::socket socket, std::string rest,
                                                                std::string host, std::uint16_t port,
                                                                std::shared_ptr<const ServerState> state);

struct ServerState {
  std::shared_ptr<UpstreamClient> upstream_client;
  std::shared_ptr<const ZeroizingString> expected_auth;  // null: no authorisation asked for
  bool allow_private = false;                            // lifts the network guard
  std::shared_ptr<CaState> ca;
  std::shared_ptr<const VaultClient> vault;
  std::shared_ptr<AsyncSemaphore> tunnel_slots;   // one permit per granted tunnel
  std::shared_ptr<AsyncSemaphore> pending_slots;  // one permit per accepted, not yet granted, connection
  ServerLimits limits;                            // the defaults in the shipped binary
  BlockingPool* blocking_pool = nullptr;          // the runtime's; mints the tunnels' leaves
  TunnelFn tunnel = nullptr;                      // null: serve_tunnel; tests of the front end stop earlier
};

}  // namespace ostrelan
