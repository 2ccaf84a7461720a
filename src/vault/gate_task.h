// The road from the asynchronous proxy to the vault: one gate call, run on
// the blocking-task pool, with one fail-over attempt at the replica gate.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/json_record.h"
#include "core/secure_memory.h"
#include "errors/result.h"
#include "vault/gate_http.h"

namespace ostrelan {

class GateClient;

inline constexpr std::string_view kFailoverNotice = "gate: primary unreachable, trying replica\n";

// Everything one gate call needs, owned and moved to the blocking thread; it
// holds no reference to the client.
struct GateJob {
  std::string method;
  std::string gate_url;
  std::optional<std::string> replica_gate_url;
  JsonValue params;
  SecretArray<8> l2_prefix;  // wiped when the job ends
  SecretArray<16> agent_id;  // wiped when the job ends
  std::uint64_t vault_id = 0;
  std::array<std::uint8_t, 32> vault_gate_pub{};
  std::optional<std::array<std::uint8_t, 32>> replica_gate_pub;
};

// Blocking: mints the call's wire token, calls the primary gate and, when
// that failure looks like an unreachable or refusing gate and a replica is
// configured, the replica once with the same token. `exchange` holds the
// transport's limits; only tests change them.
ProxyResult<JsonValue> gate_task(GateJob job, const GateExchangeOptions& exchange = {});

// Builds the job from the client and awaits gate_task on the client's pool.
// A job the pool dropped unrun (or a caller that gave up) is OL-5050 "gate task: ...";
// a job whose caller gave up still runs to its end.
boost::asio::awaitable<ProxyResult<JsonValue>> gate_call(const GateClient& client, std::string_view method,
                                                         JsonValue params);

}  // namespace ostrelan
