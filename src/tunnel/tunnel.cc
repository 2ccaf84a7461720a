/*
 * Connects the tunnel runner to the server's shared state. serve_tunnel bundles the blocking pool,
 * CA, limits and a per-request callback into a TunnelSetup and hands the connection to run_tunnel.
 */
#include "tunnel/tunnel.h"

#include "tunnel/request_handler.h"
#include "tunnel/tunnel_server.h"

namespace ostrelan {

namespace {

// Holding state and authority by shared_ptr keeps both alive for the whole coroutine, because
// handle_request takes them only by reference.
boost::asio::awaitable<AgentResponse> handle_with_state(std::shared_ptr<const ServerState> state, AgentRequest request,
                                                        std::shared_ptr<const std::string> authority) {
  co_return co_await handle_request(std::move(request), *state, *authority);
}

}  // namespace

boost::asio::awaitable<ProxyResult<void>> serve_tunnel(boost::asio::ip::tcp::socket socket, std::string rest,
                                                       std::string host, std::uint16_t port,
                                                       std::shared_ptr<const ServerState> state) {
  TunnelSetup setup{state->blocking_pool, state->ca, state->limits,
                    [state](AgentRequest request, std::shared_ptr<const std::string> authority) {
                      return handle_with_state(state, std::move(request), std::move(authority));
                    }};
  // No coroutine of its own: the tunnel's task holds one frame fewer while it lives.
  return run_tunnel(std::move(socket), std::move(rest), std::move(host), port, std::move(setup));
}

}  // namespace ostrelan
