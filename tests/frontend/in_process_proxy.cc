#include "in_process_proxy.h"

#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "ca/ca_state.h"
#include "tunnel/server_state.h"
#include "upstream/network_guard.h"
#include "upstream/upstream_client.h"
#include "upstream/upstream_tls.h"

namespace ostrelan::test {

namespace asio = boost::asio;
using asio::ip::tcp;

InProcessProxy::InProcessProxy(const ServerLimits& limits, TlsTestServer::Handler upstream,
                               std::shared_ptr<const VaultClient> vault, int workers)
    : runtime_(static_cast<std::size_t>(workers)) {
  auto ca = load_or_create_ca(ca_dir_.path());
  auto upstream_ca = load_or_create_ca(upstream_ca_dir_.path());
  if (!ca || !upstream_ca) std::abort();
  auto leaf = mint_leaf_cert(**upstream_ca, "127.0.0.1");
  auto tls = make_upstream_tls_context(RootSources{{upstream_ca_dir_ / "ca-cert.pem"}, {}});
  if (!leaf || !tls) std::abort();
  upstream_.emplace(**leaf, std::move(upstream));

  auto state = std::make_shared<ServerState>();
  state->upstream_client =
      std::make_shared<UpstreamClient>(runtime_.executor(), *tls, GuardedResolver(runtime_.blocking_pool(), true));
  state->expected_auth = std::make_shared<const ZeroizingString>(kProxyAuthorization);
  state->allow_private = true;
  state->ca = *ca;
  state->vault = std::move(vault);
  state->limits = limits;
  state->tunnel_slots = std::make_shared<AsyncSemaphore>(limits.tunnel_slots);
  state->pending_slots = std::make_shared<AsyncSemaphore>(limits.pending_slots);
  state->blocking_pool = &runtime_.blocking_pool();

  tcp::acceptor listener(loop_io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  port_ = listener.local_endpoint().port();
  shutdown_.emplace(loop_io_.get_executor());
  asio::co_spawn(loop_io_, accept_loop(std::move(listener), std::move(state), [this] { return runtime_.executor(); }, *shutdown_),
                 asio::detached);
  loop_thread_ = std::thread([this] { loop_io_.run(); });
}

InProcessProxy::~InProcessProxy() {
  loop_io_.stop();
  loop_thread_.join();
}

AgentOutcome InProcessProxy::run(AgentPlan plan) const {
  plan.proxy_port = port_;
  plan.proxy_authorization = std::string(kProxyAuthorization);
  plan.ca_file = ca_file();
  plan.target_port = upstream_->port();
  return run_agents(plan);
}

}  // namespace ostrelan::test
