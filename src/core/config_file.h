// The sealed configuration file: "OSR1", a 16-byte truncated HMAC-SHA256 over
// the body, then the body, an AES-128-GCM envelope of the Config JSON text.
// Both keys come from the program's constant; the file's own protection is its
// owner-only mode, so this layer only detects damage and tampering.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/secure_memory.h"
#include "errors/result.h"

namespace ostrelan {

inline constexpr std::string_view kConfigMagic = "OSR1";
inline constexpr std::size_t kConfigMacLen = 16;
inline constexpr std::size_t kConfigHeaderLen = 4 + kConfigMacLen;  // magic and MAC
inline constexpr std::size_t kConfigMinFileLen = kConfigHeaderLen + 12 + 16;  // 48: empty plaintext

// The complete file bytes for `json`. A failing random source aborts the
// process: a configuration is never sealed under a guessable nonce. The
// cipher or the HMAC failing to set up is OL-0005.
CoreResult<std::vector<std::uint8_t>> seal_config_file(std::span<const std::uint8_t> json);

// The JSON text of a file. Checks in order: length (OL-0008), magic (OL-0009),
// MAC in constant time (OL-0003), then the AEAD open, whose errors pass through.
CoreResult<SecretBytes> open_config_file(std::span<const std::uint8_t> data);

}  // namespace ostrelan
