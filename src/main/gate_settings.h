// The vault client's settings from the unsealed configuration: gate URLs, the
// gate keys, and the agent's key material.
#pragma once

#include "errors/result.h"
#include "main/config.h"
#include "vault/vault_client.h"

namespace ostrelan {

// The replica is used only when both its URL and its key are non-empty after
// trimming. Key failures are OL-5002.
ProxyResult<GateClientSettings> gate_client_settings(const Config& config, const AgentKeys& keys);

}  // namespace ostrelan
