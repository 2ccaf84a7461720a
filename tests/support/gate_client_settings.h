// GateClient settings that reach a running test gate as the agent it expects.
// Header-only: only tests that link the vault library include it.
#pragma once

#include <span>

#include "support/test_gate.h"
#include "vault/vault_client.h"

namespace ostrelan::test {

inline GateClientSettings gate_client_settings(const TestGate& gate, const TestGate* replica = nullptr) {
  GateClientSettings s;
  s.gate_url = gate.gate_url();
  s.vault_gate_pub = gate.public_key();
  s.vault_id = gate.identity().vault_id();
  const auto agent = gate.identity().agent_id();
  const auto l2 = gate.identity().l2();
  s.agent_id = SecretArray<16>(std::span<const std::uint8_t, 16>(agent));
  s.l2 = SecretArray<16>(std::span<const std::uint8_t, 16>(l2));
  if (replica) {
    s.replica_gate_url = replica->gate_url();
    s.replica_gate_pub = replica->public_key();
  }
  return s;
}

}  // namespace ostrelan::test
