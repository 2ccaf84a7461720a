// Key derivation and sealing primitives. Pure functions apart from the nonce
// that sealing draws from the random source; failures are catalogue errors.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/secure_memory.h"
#include "errors/result.h"

namespace ostrelan {

inline constexpr std::size_t kAeadNonceLen = 12;
inline constexpr std::size_t kAeadTagLen = 16;
inline constexpr std::size_t kAeadMinEnvelope = kAeadNonceLen + kAeadTagLen;  // 28
inline constexpr std::size_t kHkdfMaxLength = 255 * 32;                       // 8160

// RFC 5869 with SHA-256. An absent salt is 32 zero bytes. A length above 8160
// aborts ("HKDF expand failed despite length check").
SecretBytes hkdf_sha256(std::span<const std::uint8_t> ikm, std::optional<std::span<const std::uint8_t, 32>> salt,
                        std::span<const std::uint8_t> info, std::size_t length);

// Envelope = nonce(12) || ciphertext || tag(16); a 16-byte key is AES-128-GCM,
// a 32-byte key AES-256-GCM; no associated data. Checks: length (OL-0010),
// key length (OL-0001), setup (OL-0005), tag (OL-0003).
CoreResult<SecretBytes> aead_decrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> envelope);
// Key length (OL-0001), random nonce (OL-0018), cipher (OL-0005).
CoreResult<std::vector<std::uint8_t>> aead_seal(std::span<const std::uint8_t> key,
                                                std::span<const std::uint8_t> plaintext);
// Joins nonce and ciphertext||tag into one buffer allocated at its final size.
std::vector<std::uint8_t> aead_seal_output(std::span<const std::uint8_t, kAeadNonceLen> nonce,
                                           std::span<const std::uint8_t> ciphertext_and_tag);

// A pasted base64url key or blob: trimmed, trailing "=" removed, strict decode (OL-0011).
CoreResult<SecretBytes> decode_enrollment_token(std::string_view text);

// Exactly 32 hex digits of either case, untrimmed (OL-0012).
CoreResult<SecretArray<16>> parse_hex16(std::string_view text);
CoreResult<std::uint8_t> hex_digit_value(std::uint8_t c);

// The two configuration-file keys, derived from the program's constant.
SecretArray<16> derive_l2_key();
SecretArray<16> derive_l2_hmac_key();

void zeroize_16(std::span<std::uint8_t, 16> bytes) noexcept;

// The decoded per-agent key material kept beside the Config. Released: l2,
// l2_prefix, agent_id and device_id are wiped; vault_id is not secret.
struct AgentKeys {
  SecretArray<16> l2;
  SecretArray<16> agent_id;
  SecretArray<16> device_id;
  std::uint64_t vault_id = 0;
  SecretArray<8> l2_prefix;
};

}  // namespace ostrelan
