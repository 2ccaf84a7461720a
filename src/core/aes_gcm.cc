/*
 * Seals and opens AES-GCM messages through OpenSSL's EVP interface, choosing AES-128 or AES-256
 * from the key length. Both directions check sizes first. They then set up a fresh context with
 * key and nonce, feed the associated data and then the text through update_all, and finish with
 * the tag: seal reads it from the context after finalising, while open hands it to the context
 * before finalising so that the final step verifies it. Every failure after setup clears OpenSSL's
 * error queue.
 */
#include "core/aes_gcm.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <climits>
#include <memory>

#include "core/secure_memory.h"
#include "core/unique_handle.h"

namespace ostrelan {
namespace {


// Fetched once; fetching is thread-safe and the objects are immutable.
const EVP_CIPHER* gcm_cipher(std::size_t key_len) {
  static const EvpCipherPtr aes128(EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr));
  static const EvpCipherPtr aes256(EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr));
  // A fetch that failed leaves a null pointer here, which the callers' cipher == nullptr check
  // turns into OL-0005; other key lengths never reach this, because the callers refuse them first.
  if (key_len == 16) return aes128.get();
  if (key_len == 32) return aes256.get();
  return nullptr;
}

// EVP takes int lengths; longer inputs go through in slices.
constexpr std::size_t kSlice = std::size_t{1} << 30;

// Feeds `in` in slices of at most 2^30 bytes so each cast to int stays in range: a 2.5 GiB text
// goes in as 1 GiB, 1 GiB and 0.5 GiB. With a null `out` the bytes are associated data and no
// output count is checked; otherwise GCM, a stream mode, must write exactly as many bytes as it
// reads.
template <class UpdateFn>
bool update_all(EVP_CIPHER_CTX* ctx, UpdateFn update, std::span<const std::uint8_t> in, std::uint8_t* out) {
  std::size_t done = 0;
  while (done < in.size()) {
    const std::size_t n = std::min(kSlice, in.size() - done);
    int written = 0;
    if (update(ctx, out == nullptr ? nullptr : out + done, &written, in.data() + done, static_cast<int>(n)) != 1) {
      return false;
    }
    if (out != nullptr && static_cast<std::size_t>(written) != n) return false;
    done += n;
  }
  return true;
}

OstrelanError failed(const OstrelanError& e) {
  ERR_clear_error();  // leave no stale entries for unrelated OpenSSL callers
  return e;
}

}  // namespace

CoreResult<void> aes_gcm_seal(std::span<const std::uint8_t> key, std::span<const std::uint8_t, kAeadNonceLen> nonce,
                              std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plaintext,
                              std::span<std::uint8_t> out) {
  if (key.size() != 16 && key.size() != 32) return errors::OL_0001;
  // For a 10-byte plaintext `out` must be exactly 26 bytes: the ciphertext, then the tag.
  if (out.size() != plaintext.size() + kAeadTagLen) return errors::OL_0005;
  const EVP_CIPHER* cipher = gcm_cipher(key.size());
  EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (cipher == nullptr || !ctx || EVP_EncryptInit_ex2(ctx.get(), cipher, key.data(), nonce.data(), nullptr) != 1) {
    return failed(errors::OL_0005);
  }
  if (!update_all(ctx.get(), EVP_EncryptUpdate, aad, nullptr) ||
      !update_all(ctx.get(), EVP_EncryptUpdate, plaintext, out.data())) {
    return failed(errors::OL_0005);
  }
  std::uint8_t tail[16];
  int tail_len = 0;
  // GCM holds nothing back, so finalising must emit no bytes; the 16-byte buffer only gives
  // OpenSSL room to write into.
  if (EVP_EncryptFinal_ex(ctx.get(), tail, &tail_len) != 1 || tail_len != 0) return failed(errors::OL_0005);

  std::uint8_t* tag = out.data() + plaintext.size();
  OSSL_PARAM params[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, kAeadTagLen),
                         OSSL_PARAM_construct_end()};
  if (EVP_CIPHER_CTX_get_params(ctx.get(), params) != 1) return failed(errors::OL_0005);
  return {};
}

CoreResult<void> aes_gcm_open(std::span<const std::uint8_t> key, std::span<const std::uint8_t, kAeadNonceLen> nonce,
                              std::span<const std::uint8_t> aad, std::span<const std::uint8_t> ciphertext_and_tag,
                              std::span<std::uint8_t> out) {
  // The tag length is checked before the key, so an input shorter than a tag reports OL-0003 even
  // when the key is bad.
  if (ciphertext_and_tag.size() < kAeadTagLen) return errors::OL_0003;
  if (key.size() != 16 && key.size() != 32) return errors::OL_0001;
  const std::size_t ct_len = ciphertext_and_tag.size() - kAeadTagLen;
  if (out.size() != ct_len) return errors::OL_0005;
  const EVP_CIPHER* cipher = gcm_cipher(key.size());
  EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (cipher == nullptr || !ctx || EVP_DecryptInit_ex2(ctx.get(), cipher, key.data(), nonce.data(), nullptr) != 1) {
    return failed(errors::OL_0005);
  }
  if (!update_all(ctx.get(), EVP_DecryptUpdate, aad, nullptr) ||
      !update_all(ctx.get(), EVP_DecryptUpdate, ciphertext_and_tag.first(ct_len), out.data())) {
    // Every failure after decryption starts wipes `out`, so bytes decrypted before the tag was
    // checked do not stay behind.
    secure_wipe(out.data(), out.size());
    return failed(errors::OL_0005);
  }
  // The parameter is read-only for OpenSSL; the API just has no const form.
  auto* tag = const_cast<std::uint8_t*>(ciphertext_and_tag.data() + ct_len);
  OSSL_PARAM params[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, kAeadTagLen),
                         OSSL_PARAM_construct_end()};
  if (EVP_CIPHER_CTX_set_params(ctx.get(), params) != 1) {
    secure_wipe(out.data(), out.size());
    return failed(errors::OL_0005);
  }
  std::uint8_t tail[16];
  int tail_len = 0;
  // OpenSSL compares the tag in constant time.
  if (EVP_DecryptFinal_ex(ctx.get(), tail, &tail_len) != 1 || tail_len != 0) {
    secure_wipe(out.data(), out.size());
    return failed(errors::OL_0003);
  }
  return {};
}

}  // namespace ostrelan
