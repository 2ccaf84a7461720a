#include "vault/gate_task.h"

#include <array>
#include <utility>

#include "platform/stdio.h"
#include "runtime/runtime.h"
#include "vault/gate_exchange.h"
#include "vault/vault_client.h"
#include "vault/wire_token.h"

namespace ostrelan {

namespace {

// Failure texts that say the gate could not be reached or refused the
// handshake; anything else (a bad reply, a vault error) is final.
constexpr std::array<std::string_view, 5> kFailoverMarkers = {
    "POST /gate", "HTTP 502", "HTTP 503", "HTTP 504", "refused handshake",
};

bool qualifies_for_replica(const ProxyError& e) {
  const std::string text = e.display();
  for (auto marker : kFailoverMarkers) {
    if (text.find(marker) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

ProxyResult<JsonValue> gate_task(GateJob job, const GateExchangeOptions& exchange) {
  auto token = mint_wire_token(job.vault_id, job.l2_prefix.span(), job.agent_id.span());
  // The token is minted; the job's copies of the key material are no longer needed.
  job.l2_prefix.wipe();
  job.agent_id.wipe();
  if (!token) return ProxyError{kGateCallCode, "mint wire token: " + token.error().debug()};

  auto primary = vault_call(job.method, token->view(), job.params, job.gate_url, job.vault_gate_pub, exchange);
  if (primary) return primary;
  if (!qualifies_for_replica(primary.error())) return primary;
  if (!job.replica_gate_url || !job.replica_gate_pub) return primary;

  write_stderr(kFailoverNotice);
  return vault_call(job.method, token->view(), job.params, *job.replica_gate_url, *job.replica_gate_pub, exchange);
}

namespace {

// The pool's job as a named callable built outside the coroutine: GCC 12
// miscompiles closures created inside co_await expressions.
struct GateTaskCall {
  GateJob job;
  GateExchangeOptions exchange;
  ProxyResult<JsonValue> operator()() { return gate_task(std::move(job), exchange); }
};

GateTaskCall make_gate_task_call(const GateClient& client, std::string_view method, JsonValue params) {
  GateTaskCall call;
  call.job = client.make_job(method, std::move(params));
  call.exchange = client.exchange_options();
  return call;
}

}  // namespace

boost::asio::awaitable<ProxyResult<JsonValue>> gate_call(const GateClient& client, std::string_view method,
                                                         JsonValue params) {
  GateTaskCall call = make_gate_task_call(client, method, std::move(params));
  auto joined = co_await run_blocking(client.pool(), std::move(call));
  if (!joined) co_return ProxyError{kGateCallCode, "gate task: " + joined.error().text};
  co_return std::move(*joined);
}

}  // namespace ostrelan
