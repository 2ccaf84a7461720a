// The proxy's configuration: the Config record, its JSON form, and the sealed
// file ostrelan.conf that `init` writes once and `serve` reads at every start.
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

#include <boost/system/result.hpp>

#include "core/primitives.h"
#include "core/secure_memory.h"
#include "errors/result.h"

namespace ostrelan {

// Eight texts, each wiped when released. `l2` is the agent's secret key.
struct Config {
  ZeroizingString vault_url;         // "https://" and the gate host
  ZeroizingString vault_gate_pub;    // 64 hex: the gate's Noise static key
  ZeroizingString replica_url;       // empty: no replica
  ZeroizingString replica_gate_pub;  // empty: no replica
  ZeroizingString vault_id;          // 16 lower-case hex digits
  ZeroizingString agent_id;          // 32 hex
  ZeroizingString l2;                // 32 hex
  ZeroizingString device_id;         // 32 hex, drawn by init
};

// The keys in their written order, which unknown-field messages list.
inline constexpr std::array<std::string_view, 8> kConfigKeys = {
    "vault_url", "vault_gate_pub", "replica_url", "replica_gate_pub", "vault_id", "agent_id", "l2", "device_id"};

// Compact JSON, keys in the order above, the replica keys left out when
// empty. The error text names what could not be encoded.
boost::system::result<ZeroizingString, std::string> encode_config_json(const Config& config);

// Strict reading: unknown, duplicate, missing (vault_url, vault_id, agent_id,
// l2, device_id) and non-string members are refused with the JSON layer's
// message. Values are kept exactly as stored.
boost::system::result<Config, std::string> parse_config_json(std::string_view text);

// 32 hex digits of either case to 16 bytes (OL-2004 naming the field).
CliResult<SecretArray<16>> hex_field16(std::string_view value, std::string_view name);

struct LoadedConfig {
  Config config;
  AgentKeys keys;
};

// serve: from the file on disk to a checked Config and its decoded keys.
ProxyResult<LoadedConfig> load_config(const std::filesystem::path& path);

// A failed write: the OL-2002 record with the failing step. `name_taken` when
// the configuration was already there at the final step (another init got
// there first): nothing was replaced, and nothing of this write is left.
struct ConfigWriteError : CliError {
  bool name_taken = false;
};
using ConfigWriteResult = boost::system::result<void, ConfigWriteError>;

// init: a new file through ".<name>.tmp" beside it, synced, then linked into
// place, so the name never shows a torn file and an existing configuration is
// never replaced. Concurrent writers take turns on the directory.
ConfigWriteResult write_config_file(const std::filesystem::path& path, const Config& config);

}  // namespace ostrelan
