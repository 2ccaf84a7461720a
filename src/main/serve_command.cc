// serve: the set-up in its fixed order, the banner, then the accept loop on
// this (the main) thread until Ctrl-C.
#include <csignal>
#include <exception>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "ca/ca_state.h"
#include "frontend/accept_loop.h"
#include "main/commands.h"
#include "main/config.h"
#include "main/dispatch.h"
#include "main/gate_settings.h"
#include "main/install_dir.h"
#include "main/listener.h"
#include "main/proxy_token.h"
#include "platform/os_error.h"
#include "platform/stdio.h"
#include "runtime/runtime.h"
#include "tunnel/server_state.h"
#include "upstream/network_guard.h"
#include "upstream/upstream_client.h"
#include "upstream/upstream_tls.h"
#include "vault/vault_client.h"

namespace ostrelan {
namespace {

namespace asio = boost::asio;

void print_banner(const std::string& address, const std::filesystem::path& token_path) {
  const std::string shown = path_text(token_path);
  write_stdout("Point your agent at:  HTTPS_PROXY=http://" + std::string(kProxyUser) + ":<token>@" + address + "\n");
  write_stdout("  Token redacted above; it is stored 0600 at " + shown + ".\n");
  write_stdout("  e.g.  export HTTPS_PROXY=\"http://" + std::string(kProxyUser) + ":$(cat " + shown + ")@" + address +
               "\"\n");
}

}  // namespace

ProxyResult<void> run_serve(Runtime& runtime) {
  // OpenSSL initialises its default provider on first use; nothing to install.
  auto dir = own_binary_dir();
  if (!dir) return dir.error();
  if (auto checked = check_install_dir(*dir); !checked) return checked.error();

  auto path = config_path();
  if (!path) return path.error();
  auto loaded = load_config(*path);
  if (!loaded) return loaded.error();

  auto ca = load_or_create_ca(*dir);
  if (!ca) return ca.error();

  std::shared_ptr<const ZeroizingString> expected_auth;
  {
    auto token = load_or_create_token(*dir / kProxyTokenFileName);
    if (!token) return token.error();
    expected_auth = expected_proxy_auth(token->view());
  }

  auto settings = gate_client_settings(loaded->config, loaded->keys);
  if (!settings) return settings.error();
  std::shared_ptr<const VaultClient> vault = std::make_shared<const GateClient>(runtime.blocking_pool(),
                                                                               std::move(*settings));

  auto upstream_tls = make_upstream_tls_context();
  if (!upstream_tls) return upstream_tls.error();

  const bool allow_private = read_private_opt_in(*dir);

  asio::io_context main_io(1);
  const ListenAddress address = listen_address_from_env();
  auto listener = bind_listener(main_io, address, allow_private);
  if (!listener) return listener.error();

  {
    // Ctrl-C is caught before the listening line goes out: whoever sends it on
    // seeing that line (a script that started serve with SIGINT ignored, say)
    // must find the handler in place. A signal that comes before the loop
    // waits is kept for it.
    ShutdownSignal shutdown(main_io.get_executor());

    const std::string address_text = address.text();
    write_stdout(std::string(kProgramName) + " " + std::string(kVersion) + " listening on " + address_text + "\n");
    auto banner_dir = own_binary_dir();
    if (!banner_dir) return banner_dir.error();
    print_banner(address_text, *banner_dir / kProxyTokenFileName);

    auto state = std::make_shared<ServerState>();
    state->upstream_client = std::make_shared<UpstreamClient>(
        runtime.executor(), std::move(*upstream_tls), GuardedResolver(runtime.blocking_pool(), allow_private));
    state->expected_auth = expected_auth;
    state->allow_private = allow_private;
    state->ca = *ca;
    state->vault = vault;
    state->tunnel_slots = std::make_shared<AsyncSemaphore>(state->limits.tunnel_slots);
    state->pending_slots = std::make_shared<AsyncSemaphore>(state->limits.pending_slots);
    state->blocking_pool = &runtime.blocking_pool();

    auto next_worker = [&runtime] { return runtime.executor(); };
    asio::co_spawn(main_io, accept_loop(std::move(*listener), std::move(state), next_worker, shutdown),
                   [](std::exception_ptr e) {
                     if (e) runtime_fault("accept loop", e);
                   });
    main_io.run();
  }
  // Asio puts the default action back with its handler; keep Ctrl-C from
  // cutting short the wind-down of the runtime that follows.
  ::signal(SIGINT, SIG_IGN);
  return {};
}

}  // namespace ostrelan
