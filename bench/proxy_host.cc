// The whole server in a process of its own, as serve builds it, with a vault
// double that answers every search and URL match with nothing and never calls
// a gate: what the proxy costs around the gate call, measured apart from it.
//
//   proxy_host --roots FILE [--workers N]
//
// Prints "port=P ca=FILE" once listening (the agent's token is "token", as in
// the stack tests), then serves until standard input ends.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "ca/ca_state.h"
#include "platform/allocator.h"
#include "in_process_proxy.h"
#include "no_vault.h"
#include "tunnel/server_state.h"
#include "upstream/network_guard.h"
#include "upstream/upstream_client.h"
#include "upstream/upstream_tls.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

}  // namespace

int main(int argc, char** argv) {
  std::string roots;
  int workers = 4;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    if (k == "--roots") roots = argv[i + 1];
    if (k == "--workers") workers = std::atoi(argv[i + 1]);
  }
  if (roots.empty()) {
    std::fprintf(stderr, "usage: proxy_host --roots FILE [--workers N]\n");
    return 2;
  }
  ostrelan::tune_allocator();  // as serve does
  ostrelan::test::TempDir ca_dir;
  auto ca = ostrelan::load_or_create_ca(ca_dir.path());
  auto tls = ostrelan::make_upstream_tls_context(ostrelan::RootSources{{roots}, {}});
  if (!ca || !tls) return 1;
  ostrelan::Runtime runtime(static_cast<std::size_t>(workers));
  auto state = std::make_shared<ostrelan::ServerState>();
  state->upstream_client = std::make_shared<ostrelan::UpstreamClient>(
      runtime.executor(), *tls, ostrelan::GuardedResolver(runtime.blocking_pool(), true));
  state->expected_auth = std::make_shared<const ostrelan::ZeroizingString>(ostrelan::test::kProxyAuthorization);
  state->allow_private = true;
  state->ca = *ca;
  state->vault = std::make_shared<ostrelan::bench::NoVault>();
  state->limits = ostrelan::ServerLimits{};
  state->tunnel_slots = std::make_shared<ostrelan::AsyncSemaphore>(state->limits.tunnel_slots);
  state->pending_slots = std::make_shared<ostrelan::AsyncSemaphore>(state->limits.pending_slots);
  state->blocking_pool = &runtime.blocking_pool();

  asio::io_context loop_io;
  tcp::acceptor listener(loop_io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = listener.local_endpoint().port();
  ostrelan::ShutdownSignal shutdown(loop_io.get_executor());
  asio::co_spawn(loop_io,
                 ostrelan::accept_loop(std::move(listener), std::move(state), [&] { return runtime.executor(); },
                                       shutdown),
                 asio::detached);
  std::thread loop([&] { loop_io.run(); });
  std::printf("port=%u ca=%s\n", port, (ca_dir.path() / "ca-cert.pem").c_str());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  loop_io.stop();
  loop.join();
  return 0;
}
