// The proxy's only way to the vault: search by title, match by URL, and open
// tier-2 field values. GateClient is the implementation over the gate.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/secure_memory.h"
#include "errors/result.h"
#include "vault/gate_http.h"
#include "vault/gate_task.h"
#include "vault/reply_models.h"

namespace ostrelan {

class BlockingPool;

inline constexpr std::string_view kSearchShapeCode = "OL-5031";

// The caller keeps the client and the argument texts alive until the
// operation completes. An operation the caller gives up on does not stop its
// blocking task; that task's result is discarded (a plaintext is wiped).
class VaultClient {
 public:
  virtual ~VaultClient() = default;

  // "search.query" with an exact title; the reply read as List, Wrapped or Count.
  virtual boost::asio::awaitable<ProxyResult<SearchResponse>> search(std::string_view query) const = 0;
  // "ext.match" with the request URL; the reply read as a list of entries.
  virtual boost::asio::awaitable<ProxyResult<std::vector<Entry>>> match_url(std::string_view url) const = 0;
  // Opens one tier-2 field value locally (OL-5036 on failure).
  virtual boost::asio::awaitable<ProxyResult<ZeroizingString>> decrypt(std::string_view label,
                                                                      std::string_view ciphertext) const = 0;
};

// What GateClient is built from. The gate URLs already end in "/gate". The
// replica is used only when both its URL and its key are present.
struct GateClientSettings {
  std::string gate_url;
  std::optional<std::string> replica_gate_url;
  std::array<std::uint8_t, 32> vault_gate_pub{};
  std::uint64_t vault_id = 0;
  SecretArray<16> agent_id;
  SecretArray<16> l2;
  std::optional<std::array<std::uint8_t, 32>> replica_gate_pub;
};

// Immutable after construction and shared by every connection without locks.
// Its key material (l2, l2_prefix, agent_id) is wiped when it is destroyed.
class GateClient final : public VaultClient {
 public:
  // `exchange` holds the gate transport's limits; only tests change them.
  GateClient(BlockingPool& pool, GateClientSettings settings, GateExchangeOptions exchange = {});

  boost::asio::awaitable<ProxyResult<SearchResponse>> search(std::string_view query) const override;
  boost::asio::awaitable<ProxyResult<std::vector<Entry>>> match_url(std::string_view url) const override;
  boost::asio::awaitable<ProxyResult<ZeroizingString>> decrypt(std::string_view label,
                                                              std::string_view ciphertext) const override;

  // A self-contained copy of what one gate call needs.
  GateJob make_job(std::string_view method, JsonValue params) const;
  BlockingPool& pool() const { return pool_; }
  const GateExchangeOptions& exchange_options() const { return exchange_; }

  const std::string& gate_url() const { return gate_url_; }
  const std::optional<std::string>& replica_gate_url() const { return replica_gate_url_; }

 private:
  BlockingPool& pool_;
  std::string gate_url_;
  std::optional<std::string> replica_gate_url_;
  std::array<std::uint8_t, 32> vault_gate_pub_;
  std::uint64_t vault_id_;
  SecretArray<8> l2_prefix_;
  SecretArray<16> agent_id_;
  SecretArray<16> l2_;
  std::optional<std::array<std::uint8_t, 32>> replica_gate_pub_;
  GateExchangeOptions exchange_;
};

}  // namespace ostrelan
