// The whole server in this process, as serve builds it: the accept loop and
// CONNECT front end on a thread of their own, tunnels, request handling and
// the real upstream client on a runtime of `workers` threads, towards a
// loopback TLS upstream that the caller writes. Shared by the stack tests and
// the tunnel benchmark.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "frontend/accept_loop.h"
#include "proxy_agent.h"
#include "runtime/runtime.h"
#include "support/temp_dir.h"
#include "tls_test_server.h"
#include "tunnel/server_limits.h"
#include "vault/vault_client.h"

namespace ostrelan::test {

// The Proxy-Authorization value the proxy asks for: ostrelan:token.
inline constexpr std::string_view kProxyAuthorization = "Basic b3N0cmVsYW46dG9rZW4=";

class InProcessProxy {
 public:
  InProcessProxy(const ServerLimits& limits, TlsTestServer::Handler upstream, std::shared_ptr<const VaultClient> vault,
                 int workers = 4);
  ~InProcessProxy();
  InProcessProxy(const InProcessProxy&) = delete;
  InProcessProxy& operator=(const InProcessProxy&) = delete;

  std::uint16_t port() const { return port_; }
  std::uint16_t upstream_port() const { return upstream_->port(); }
  std::string ca_file() const { return (ca_dir_ / "ca-cert.pem").string(); }

  // Runs the agents of `plan` through the proxy towards the upstream.
  AgentOutcome run(AgentPlan plan) const;

 private:
  TempDir ca_dir_;
  TempDir upstream_ca_dir_;
  std::optional<TlsTestServer> upstream_;
  Runtime runtime_;
  boost::asio::io_context loop_io_;
  std::optional<ShutdownSignal> shutdown_;
  std::uint16_t port_ = 0;
  std::thread loop_thread_;
};

}  // namespace ostrelan::test
