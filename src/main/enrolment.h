// Enrolment: opening the blob the vault's operator hands over, turning it
// into a Config, and having the operator confirm the vault host.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/system/result.hpp>

#include "core/secure_memory.h"
#include "errors/result.h"
#include "main/config.h"
#include "main/prompt.h"

namespace ostrelan {

inline constexpr const char* kConfirmVaultEnv = "OSTRELAN_PROXY_CONFIRM_VAULT";

// The checked content of a blob, kept only until the Config is built.
struct DecodedBlob {
  std::string pop;           // as in the blob
  std::string pop_pub;       // trimmed, 64 hex digits
  std::string replica_host;  // as in the blob
  std::string replica_pub;   // as in the blob
  SecretArray<16> agent_id;
  SecretArray<16> l2;
  std::uint64_t vault_id = 0;
};

// Why a blob was refused, by code: a catalogue error's, or the bare "OL-0028"
// (no catalogue record) for a vault id that does not parse.
struct BlobRefusal {
  std::string_view code;
};
[[noreturn]] void throw_exception_from_error(const BlobRefusal& e, const boost::source_location& loc);

// Key first (base64url, 32 bytes), then the blob (base64url, AES-256-GCM,
// BlobJson). Every failure after the key's length check is OL-0012, except a
// blob without its gate key (OL-0031) and a bad vault id (OL-0028).
boost::system::result<DecodedBlob, BlobRefusal> open_enrollment_blob(std::string_view blob_text,
                                                                     std::string_view key_text);

// The OL-2001 detail that names a refusal to the operator.
std::string blob_refusal_detail(std::string_view code);

// "https://", the host trimmed, every trailing "/" removed. Case and any
// scheme already present are left alone.
std::string vault_base_url(std::string_view host);

// The Config for a blob, with a fresh random device_id (OL-2001 on an empty
// host or a failing random source).
CliResult<Config> config_from_blob(const DecodedBlob& blob);

// The key vouches for the blob, not for the host in it: the operator answers
// yes on a terminal, or names the same host in OSTRELAN_PROXY_CONFIRM_VAULT.
// The answer line is read through `input`, the reader the secrets came through.
ProxyResult<void> confirm_vault_host(std::string_view vault_url, LineReader& input);

}  // namespace ostrelan
