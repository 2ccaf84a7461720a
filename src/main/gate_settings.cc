/*
 * Builds the vault client's gate settings from the unsealed Config and the agent's keys. The
 * primary gate key is trimmed, hex-decoded and must be exactly 32 bytes. The replica's key and
 * gate URL are filled in only when both the replica URL and its key are non-empty after trimming.
 * Each gate URL is the configured base with its trailing slashes dropped and "/gate" added. Key
 * failures return OL-5002; the primary key's failures also carry an OL-2004 catalogue record
 * through bad_gate_key.
 */
#include "main/gate_settings.h"

#include <algorithm>
#include <optional>
#include <string>

#include "core/primitives.h"
#include "platform/text.h"

namespace ostrelan {
namespace {

// Hex of either case and even length; nullopt when it is not hex.
std::optional<SecretBytes> decode_hex(std::string_view text) {
  // An odd length is refused before the loop, so text[i + 1] always exists; empty text gives an
  // empty vector, which the callers' 32-byte check rejects.
  if (text.size() % 2 != 0) return std::nullopt;
  SecretBytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    auto hi = hex_digit_value(static_cast<std::uint8_t>(text[i]));
    auto lo = hex_digit_value(static_cast<std::uint8_t>(text[i + 1]));
    if (!hi || !lo) return std::nullopt;
    // Two digits make one byte: "1f" gives hi 1 and lo 15, so 0x1f.
    out.push_back(static_cast<std::uint8_t>((*hi << 4) | *lo));
  }
  return out;
}

std::string gate_url(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base) + "/gate";
}

ProxyError bad_gate_key(std::string detail) {
  return proxy_error_from_cli("OL-5002", CliError{errors::OL_2004, std::move(detail)});
}

}  // namespace

ProxyResult<GateClientSettings> gate_client_settings(const Config& config, const AgentKeys& keys) {
  GateClientSettings settings;

  const std::string_view pub = trim_unicode_white_space(config.vault_gate_pub.view());
  // An empty key after trimming gets the enrol-again message rather than the hex error.
  if (pub.empty()) {
    return bad_gate_key(
        "this config was enrolled before the enrolment blob carried the POP key: make a new client blob in the "
        "vault and enrol again");
  }
  auto decoded = decode_hex(pub);
  if (!decoded) return bad_gate_key("vault_gate_pub is not valid hex");
  // 32 bytes means exactly 64 hex digits in the config.
  if (decoded->size() != 32) {
    return bad_gate_key("vault_gate_pub expected 32 bytes, got " + std::to_string(decoded->size()));
  }
  std::copy(decoded->begin(), decoded->end(), settings.vault_gate_pub.begin());

  const std::string_view replica_pub = trim_unicode_white_space(config.replica_gate_pub.view());
  // A URL without a key, or a key without a URL, leaves the replica fields unset and is not an
  // error.
  const bool replica = !trim_unicode_white_space(config.replica_url.view()).empty() && !replica_pub.empty();
  if (replica) {
    auto replica_key = decode_hex(replica_pub);
    // Replica key errors are bare ProxyErrors, without the OL-2004 record the primary key's carry.
    if (!replica_key) return ProxyError{"OL-5002", "replica_gate_pub not hex"};
    if (replica_key->size() != 32) return ProxyError{"OL-5002", "replica_gate_pub not 32 bytes"};
    settings.replica_gate_pub.emplace();
    std::copy(replica_key->begin(), replica_key->end(), settings.replica_gate_pub->begin());
    settings.replica_gate_url = gate_url(config.replica_url.view());
  }
  settings.gate_url = gate_url(config.vault_url.view());
  settings.vault_id = keys.vault_id;
  settings.agent_id = keys.agent_id;
  settings.l2 = keys.l2;
  return settings;
}

}  // namespace ostrelan
