// The Noise symmetric state (AES-256-GCM, SHA-256) and X25519, for the one
// IK exchange of a gate call. Differences from the framework: no pass-through
// without a key (OL-0005), an all-zero DH result is refused (OL-0027), and the
// nonce counter has no overflow check. No I/O, no Split.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/secure_memory.h"
#include "core/unique_handle.h"
#include "errors/result.h"

namespace ostrelan {

inline constexpr std::string_view kNoiseProtocolName = "Noise_IK_25519_AESGCM_SHA256";

using X25519Key = SecretArray<32>;             // private keys and shared secrets
using X25519Public = std::array<std::uint8_t, 32>;

// Releasing it wipes ck and k; h and n are left as they are.
struct SymmetricState {
  SecretArray<32> ck;
  std::array<std::uint8_t, 32> h{};
  std::uint64_t n = 0;
  std::optional<SecretArray<32>> k;
};

// A peer's X25519 public key imported once as a key object, so that each of
// the handshake's DHs with it does not import it again. Bit 255 of the
// u-coordinate is ignored (cleared before the import).
class X25519PeerKey {
 public:
  // OL-0005 when the key object cannot be made.
  static CoreResult<X25519PeerKey> import(std::span<const std::uint8_t, 32> peer_public);

 private:
  friend class X25519PrivateKey;
  explicit X25519PeerKey(EvpPkeyPtr key) : key_(std::move(key)) {}
  EvpPkeyPtr key_;
};

// An X25519 private key imported once as a key object. The import itself
// computes the public key, so a handshake that needs a key's public half and
// two DHs with it pays three scalar multiplications, not five. Its derivation
// context is set up once and reused by every DH, so the object belongs to one
// thread at a time.
class X25519PrivateKey {
 public:
  // Imports a clamped copy (RFC 7748) of `private_key`; the copy is wiped.
  explicit X25519PrivateKey(std::span<const std::uint8_t, 32> private_key);

  const X25519Public& public_key() const { return public_; }
  // The shared secret with `peer`; an all-zero result is OL-0027.
  CoreResult<X25519Key> dh(const X25519PeerKey& peer);
  // The same, importing `peer_public` first (OL-0005 if it cannot be).
  CoreResult<X25519Key> dh(std::span<const std::uint8_t, 32> peer_public);

 private:
  EvpPkeyPtr key_;  // OpenSSL wipes the private half when it frees it
  EvpPkeyCtxPtr derive_;
  X25519Public public_{};
};

SymmetricState noise_initialize_symmetric(std::string_view protocol_name);
void noise_mix_hash(SymmetricState& st, std::span<const std::uint8_t> data);
void noise_mix_key(SymmetricState& st, std::span<const std::uint8_t, 32> ikm);
CoreResult<std::vector<std::uint8_t>> noise_encrypt_and_hash(SymmetricState& st,
                                                             std::span<const std::uint8_t> plaintext);
CoreResult<SecretBytes> noise_decrypt_and_hash(SymmetricState& st, std::span<const std::uint8_t> ciphertext);
// One-off forms of X25519PrivateKey's operations (one import each).
CoreResult<X25519Key> noise_dh(std::span<const std::uint8_t, 32> private_key,
                               std::span<const std::uint8_t, 32> peer_public);
X25519Public x25519_public_key(std::span<const std::uint8_t, 32> private_key);
std::array<std::uint8_t, 12> noise_nonce(std::uint64_t n);

}  // namespace ostrelan
