// The per-call agent credential of type OLT: "olt_", the base64url envelope
// (version 0x02, vault id, then l2_prefix || agent_id sealed under a key
// derived from the vault id), ".", and a CRC-32 over the first 86 characters.
#pragma once

#include <cstdint>
#include <span>

#include "core/secure_memory.h"
#include "errors/result.h"

namespace ostrelan {

inline constexpr std::size_t kWireTokenLength = 93;

// Fails only in sealing: OL-0018 when the random source fails, OL-0005 when
// the cipher refuses. The plaintext and key are wiped on every path.
CoreResult<ZeroizingString> mint_wire_token(std::uint64_t vault_id, std::span<const std::uint8_t, 8> l2_prefix,
                                            std::span<const std::uint8_t, 16> agent_id);

}  // namespace ostrelan
