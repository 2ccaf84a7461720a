/*
 * Builds and opens the sealed configuration file. Sealing encrypts the JSON with AES-128-GCM under
 * a fresh random nonce, straight into the file buffer laid out as magic, MAC slot, nonce,
 * ciphertext and tag. It then computes HMAC-SHA256 over everything after the header and stores the
 * first 16 bytes in the slot. Opening checks length, magic and MAC before the body reaches
 * aead_decrypt.
 */
#include "core/config_file.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "core/primitives.h"
#include "core/random.h"
#include "platform/stdio.h"
#include "core/unique_handle.h"

namespace ostrelan {
namespace {


using Mac = std::array<std::uint8_t, 32>;

// Returns the full 32-byte HMAC-SHA256; a failure in fetching, setup or the output length becomes
// OL-0005.
CoreResult<Mac> hmac_sha256(std::span<const std::uint8_t, 16> key, std::span<const std::uint8_t> data) {
  const EvpMacPtr mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  if (!mac) return errors::OL_0005;
  const EvpMacCtxPtr ctx(EVP_MAC_CTX_new(mac.get()));
  if (!ctx) return errors::OL_0005;
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  if (EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1) return errors::OL_0005;
  if (EVP_MAC_update(ctx.get(), data.data(), data.size()) != 1) return errors::OL_0005;
  Mac out{};
  std::size_t len = 0;
  if (EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) != 1 || len != out.size()) return errors::OL_0005;
  return out;
}

[[noreturn]] void abort_without_randomness(const RandomError& e) {
  write_stderr("ostrelan-proxy: the random source failed while sealing the configuration: " + e.text + "\n");
  std::abort();
}

}  // namespace

CoreResult<std::vector<std::uint8_t>> seal_config_file(std::span<const std::uint8_t> json) {
  // EVP_EncryptUpdate takes an int length, and the JSON goes in as a single call.
  if (json.size() > static_cast<std::size_t>(INT_MAX)) return errors::OL_0005;
  const SecretArray<16> key = derive_l2_key();

  // The cipher is set up before the nonce is drawn.
  const EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex2(ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr) != 1) {
    return errors::OL_0005;
  }
  std::array<std::uint8_t, kAeadNonceLen> nonce{};
  if (auto drawn = fill_random(nonce); !drawn) abort_without_randomness(drawn.error());
  // This second init keeps the cipher chosen above and only supplies the key and nonce.
  if (EVP_EncryptInit_ex2(ctx.get(), nullptr, key.data(), nonce.data(), nullptr) != 1) return errors::OL_0005;

  // The body is sealed straight into the file buffer, after room for magic and MAC.
  const std::size_t body_len = kAeadNonceLen + json.size() + kAeadTagLen;
  std::vector<std::uint8_t> file;
  file.reserve(kConfigHeaderLen + body_len);
  file.insert(file.end(), kConfigMagic.begin(), kConfigMagic.end());
  // Grows the buffer past the 4 magic bytes to the 20-byte header, leaving 16 zero bytes that
  // receive the MAC at the end.
  file.resize(kConfigHeaderLen);
  file.insert(file.end(), nonce.begin(), nonce.end());
  const std::size_t ct_at = file.size();
  file.resize(kConfigHeaderLen + body_len);

  int n = 0;
  if (EVP_EncryptUpdate(ctx.get(), file.data() + ct_at, &n, json.data(), static_cast<int>(json.size())) != 1 ||
      static_cast<std::size_t>(n) != json.size()) {
    return errors::OL_0005;
  }
  int tail = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), file.data() + ct_at + json.size(), &tail) != 1 || tail != 0) {
    return errors::OL_0005;
  }
  // The tag exists only once encryption is finalised, so it is read after EVP_EncryptFinal_ex.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kAeadTagLen),
                          file.data() + ct_at + json.size()) != 1) {
    return errors::OL_0005;
  }

  const SecretArray<16> mac_key = derive_l2_hmac_key();
  auto mac = hmac_sha256(mac_key.span(), std::span(file).subspan(kConfigHeaderLen));
  if (!mac) return mac.error();
  // Only the first kConfigMacLen bytes of the 32-byte MAC are stored.
  std::memcpy(file.data() + kConfigMagic.size(), mac->data(), kConfigMacLen);
  return file;
}

CoreResult<SecretBytes> open_config_file(std::span<const std::uint8_t> data) {
  if (data.size() < kConfigMinFileLen) return errors::OL_0008;
  if (std::memcmp(data.data(), kConfigMagic.data(), kConfigMagic.size()) != 0) return errors::OL_0009;
  const auto stored_mac = data.subspan(kConfigMagic.size(), kConfigMacLen);
  const auto body = data.subspan(kConfigHeaderLen);

  // The MAC is checked before the cipher sees a byte.
  {
    const SecretArray<16> mac_key = derive_l2_hmac_key();
    auto mac = hmac_sha256(mac_key.span(), body);
    if (!mac) return mac.error();
    // Only the leading 16 bytes are compared, matching what seal_config_file stored; CRYPTO_memcmp
    // takes the same time wherever the bytes differ.
    if (CRYPTO_memcmp(mac->data(), stored_mac.data(), kConfigMacLen) != 0) return errors::OL_0003;
  }
  const SecretArray<16> key = derive_l2_key();
  return aead_decrypt(key.span(), body);
}

}  // namespace ostrelan
