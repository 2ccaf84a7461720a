#include "vault/vault_client.h"

#include <utility>

#include "runtime/runtime.h"
#include "vault/field_decrypt.h"

namespace ostrelan {

GateClient::GateClient(BlockingPool& pool, GateClientSettings settings, GateExchangeOptions exchange)
    : pool_(pool),
      gate_url_(std::move(settings.gate_url)),
      replica_gate_url_(std::move(settings.replica_gate_url)),
      vault_gate_pub_(settings.vault_gate_pub),
      vault_id_(settings.vault_id),
      l2_prefix_(std::span<const std::uint8_t, 8>(settings.l2.data(), 8)),
      agent_id_(settings.agent_id),
      l2_(settings.l2),
      replica_gate_pub_(settings.replica_gate_pub),
      exchange_(std::move(exchange)) {}

GateJob GateClient::make_job(std::string_view method, JsonValue params) const {
  GateJob job;
  job.method = std::string(method);
  job.gate_url = gate_url_;
  job.replica_gate_url = replica_gate_url_;
  job.params = std::move(params);
  job.l2_prefix = l2_prefix_;
  job.agent_id = agent_id_;
  job.vault_id = vault_id_;
  job.vault_gate_pub = vault_gate_pub_;
  job.replica_gate_pub = replica_gate_pub_;
  return job;
}

boost::asio::awaitable<ProxyResult<SearchResponse>> GateClient::search(std::string_view query) const {
  boost::json::object params;
  params["q"] = std::string(query);
  params["exact"] = true;  // written in byte order of the keys: exact, q
  auto result = co_await gate_call(*this, "search.query", std::move(params));
  if (!result) co_return result.error();
  auto shape = read_search_response(*result);
  if (!shape) co_return ProxyError{kSearchShapeCode, "search shape: " + shape.error().message};
  co_return std::move(*shape);
}

boost::asio::awaitable<ProxyResult<std::vector<Entry>>> GateClient::match_url(std::string_view url) const {
  boost::json::object params;
  params["url"] = std::string(url);
  auto result = co_await gate_call(*this, "ext.match", std::move(params));
  if (!result) co_return result.error();
  auto entries = read_entries(*result);
  if (!entries) co_return ProxyError{kGateCallCode, "match shape: " + entries.error().message};
  co_return std::move(*entries);
}

boost::asio::awaitable<ProxyResult<ZeroizingString>> GateClient::decrypt(std::string_view label,
                                                                        std::string_view ciphertext) const {
  co_return co_await decrypt_field(pool_, label, ciphertext, l2_.span());
}

}  // namespace ostrelan
