// AES-GCM with a 12-byte nonce and a 16-byte tag over OpenSSL's EVP
// interface, shared by the sealed envelopes and the Noise cipher state.
#pragma once

#include <cstdint>
#include <span>

#include "core/primitives.h"
#include "errors/result.h"

namespace ostrelan {

// A 16-byte key selects AES-128-GCM, a 32-byte key AES-256-GCM; any other
// length is OL-0001. `out` holds ciphertext || tag (plaintext size + 16).
// A cipher that cannot be set up or refuses the input is OL-0005.
CoreResult<void> aes_gcm_seal(std::span<const std::uint8_t> key, std::span<const std::uint8_t, kAeadNonceLen> nonce,
                              std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plaintext,
                              std::span<std::uint8_t> out);

// `ciphertext_and_tag` is at least 16 bytes; `out` is 16 bytes shorter. A tag
// that does not verify is OL-0003; `out` is then zeroed.
CoreResult<void> aes_gcm_open(std::span<const std::uint8_t> key, std::span<const std::uint8_t, kAeadNonceLen> nonce,
                              std::span<const std::uint8_t> aad, std::span<const std::uint8_t> ciphertext_and_tag,
                              std::span<std::uint8_t> out);

}  // namespace ostrelan
