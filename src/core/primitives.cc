#include "core/primitives.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/aes_gcm.h"
#include "core/base64.h"
#include "core/random.h"
#include "platform/stdio.h"
#include "platform/text.h"
#include "core/unique_handle.h"

namespace ostrelan {
namespace {


[[noreturn]] void hkdf_abort() {
  write_stderr("HKDF expand failed despite length check\n");
  std::abort();
}

// The configuration keys' input key material, the same in every installation.
constexpr std::string_view kConfigKeyConstant = "ferrowin-q2-";

constexpr std::array<std::uint8_t, 32> kZeroSalt{};


}  // namespace

SecretBytes hkdf_sha256(std::span<const std::uint8_t> ikm, std::optional<std::span<const std::uint8_t, 32>> salt,
                        std::span<const std::uint8_t> info, std::size_t length) {
  if (length > kHkdfMaxLength) hkdf_abort();
  SecretBytes out(length);
  if (length == 0) return out;

  // The OSSL_PARAM interface and EVP_Q_mac take pointers that must not be
  // null even for empty inputs; they only read them.
  static std::uint8_t empty_byte = 0;
  auto data_of = [](std::span<const std::uint8_t> s) { return s.empty() ? &empty_byte : s.data(); };

  // Extract: PRK = HMAC-SHA256(salt, ikm). It runs through HMAC, which wipes
  // its copy of the key, because OpenSSL's HKDF frees its copy of the salt
  // unwiped, and the Noise chaining key is a secret passed as salt. An
  // absent salt is the RFC's default for SHA-256: 32 zero bytes.
  const std::span<const std::uint8_t> salt_bytes = salt ? std::span<const std::uint8_t>(*salt) : kZeroSalt;
  SecretArray<32> prk;
  std::size_t prk_len = 0;
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, salt_bytes.data(), salt_bytes.size(), data_of(ikm),
                ikm.size(), prk.data(), prk.size(), &prk_len) == nullptr ||
      prk_len != prk.size()) {
    hkdf_abort();
  }

  // Expand, keyed with the PRK, which HKDF does wipe.
  static const EvpKdfPtr kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) hkdf_abort();
  EvpKdfCtxPtr ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) hkdf_abort();
  auto octets = [&](const char* name, std::span<const std::uint8_t> s) {
    return OSSL_PARAM_construct_octet_string(name, const_cast<std::uint8_t*>(data_of(s)), s.size());
  };
  char digest[] = "SHA256";
  int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
      octets(OSSL_KDF_PARAM_KEY, prk.span()),
      octets(OSSL_KDF_PARAM_INFO, info),
      OSSL_PARAM_construct_end(),
  };
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) hkdf_abort();
  return out;
}

CoreResult<SecretBytes> aead_decrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> envelope) {
  // The length check comes first: a short envelope is OL-0010 whatever the key.
  if (envelope.size() < kAeadMinEnvelope) return errors::OL_0010;
  const auto nonce = envelope.first<kAeadNonceLen>();
  const auto body = envelope.subspan(kAeadNonceLen);
  if (key.size() != 16 && key.size() != 32) return errors::OL_0001;
  SecretBytes plaintext(body.size() - kAeadTagLen);
  auto r = aes_gcm_open(key, nonce, {}, body, plaintext);
  if (!r) return r.error();
  return plaintext;
}

CoreResult<std::vector<std::uint8_t>> aead_seal(std::span<const std::uint8_t> key,
                                                std::span<const std::uint8_t> plaintext) {
  if (key.size() != 16 && key.size() != 32) return errors::OL_0001;
  std::array<std::uint8_t, kAeadNonceLen> nonce{};
  // Never a fixed or counter nonce in place of a failed random one.
  if (!fill_random(nonce)) return errors::OL_0018;
  std::vector<std::uint8_t> ciphertext_and_tag(plaintext.size() + kAeadTagLen);
  auto r = aes_gcm_seal(key, nonce, {}, plaintext, ciphertext_and_tag);
  if (!r) return r.error();
  return aead_seal_output(nonce, ciphertext_and_tag);
}

std::vector<std::uint8_t> aead_seal_output(std::span<const std::uint8_t, kAeadNonceLen> nonce,
                                           std::span<const std::uint8_t> ciphertext_and_tag) {
  // One allocation at the final size, then two copies into it.
  std::vector<std::uint8_t> out(kAeadNonceLen + ciphertext_and_tag.size());
  std::memcpy(out.data(), nonce.data(), kAeadNonceLen);
  if (!ciphertext_and_tag.empty()) {
    std::memcpy(out.data() + kAeadNonceLen, ciphertext_and_tag.data(), ciphertext_and_tag.size());
  }
  return out;
}

CoreResult<SecretBytes> decode_enrollment_token(std::string_view text) {
  std::string_view s = trim_unicode_white_space(text);
  while (!s.empty() && s.back() == '=') s.remove_suffix(1);
  auto decoded = base64url_decode_nopad(s);
  if (!decoded) return errors::OL_0011;
  return std::move(*decoded);
}

CoreResult<std::uint8_t> hex_digit_value(std::uint8_t c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
  return errors::OL_0012;
}

CoreResult<SecretArray<16>> parse_hex16(std::string_view text) {
  if (text.size() != 32) return errors::OL_0012;
  SecretArray<16> out;
  for (std::size_t i = 0; i < 16; ++i) {
    auto hi = hex_digit_value(static_cast<std::uint8_t>(text[2 * i]));
    if (!hi) return hi.error();
    auto lo = hex_digit_value(static_cast<std::uint8_t>(text[2 * i + 1]));
    if (!lo) return lo.error();
    out[i] = static_cast<std::uint8_t>((*hi << 4) | *lo);
  }
  return out;
}

namespace {
SecretArray<16> derive_config_key(std::string_view info) {
  const SecretBytes k = hkdf_sha256(as_bytes(kConfigKeyConstant), std::nullopt, as_bytes(info), 16);
  return SecretArray<16>(std::span<const std::uint8_t, 16>(k.data(), 16));
}
}  // namespace

SecretArray<16> derive_l2_key() { return derive_config_key("key"); }

SecretArray<16> derive_l2_hmac_key() { return derive_config_key("hmac"); }

void zeroize_16(std::span<std::uint8_t, 16> bytes) noexcept { secure_wipe(bytes.data(), bytes.size()); }

}  // namespace ostrelan
