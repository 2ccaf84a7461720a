#include "noise/symmetric_state.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "core/aes_gcm.h"
#include "core/primitives.h"
#include "platform/stdio.h"
#include "core/unique_handle.h"

namespace ostrelan {
namespace {


[[noreturn]] void fatal(std::string_view what) {
  write_stderr(std::string("fatal: ") + std::string(what) + "\n");
  std::abort();
}

const EVP_MD* sha256() {
  static const EvpMdPtr md(EVP_MD_fetch(nullptr, "SHA256", nullptr));
  if (!md) fatal("SHA-256 is not available");
  return md.get();
}

// SHA-256 over a || b in one pass. Only allocation failure can stop it, and
// nothing sensible can follow that.
std::array<std::uint8_t, 32> sha256_concat(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  if (!ctx || EVP_DigestInit_ex2(ctx.get(), sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), a.data(), a.size()) != 1 || EVP_DigestUpdate(ctx.get(), b.data(), b.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != out.size()) {
    fatal("SHA-256 failed");
  }
  return out;
}

// RFC 7748 clamping of a private scalar.
SecretArray<32> clamped(std::span<const std::uint8_t, 32> private_key) {
  SecretArray<32> k(private_key);
  k[0] &= 248;
  k[31] &= 127;
  k[31] |= 64;
  return k;
}

}  // namespace

namespace {

// Key objects are made from raw bytes through a context set up once per
// thread: the one-call import functions look the key type up again on every
// call. The context holds no key material.
EvpPkeyPtr import_x25519(std::span<const std::uint8_t, 32> bytes, bool is_private) {
  thread_local const EvpPkeyCtxPtr ctx = [] {
    EvpPkeyCtxPtr c(EVP_PKEY_CTX_new_from_name(nullptr, "X25519", nullptr));
    if (!c || EVP_PKEY_fromdata_init(c.get()) != 1) fatal("X25519 is not available");
    return c;
  }();
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(is_private ? OSSL_PKEY_PARAM_PRIV_KEY : OSSL_PKEY_PARAM_PUB_KEY,
                                        const_cast<std::uint8_t*>(bytes.data()), bytes.size()),
      OSSL_PARAM_construct_end(),
  };
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &key, is_private ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  return EvpPkeyPtr(key);
}

}  // namespace

CoreResult<X25519PeerKey> X25519PeerKey::import(std::span<const std::uint8_t, 32> peer_public) {
  std::array<std::uint8_t, 32> peer{};
  std::copy(peer_public.begin(), peer_public.end(), peer.begin());
  peer[31] &= 0x7f;  // bit 255 of a u-coordinate is ignored
  EvpPkeyPtr key = import_x25519(peer, false);
  if (!key) return errors::OL_0005;
  return X25519PeerKey(std::move(key));
}

X25519PrivateKey::X25519PrivateKey(std::span<const std::uint8_t, 32> private_key) {
  const SecretArray<32> scalar = clamped(private_key);
  key_ = import_x25519(std::span<const std::uint8_t, 32>(scalar.bytes), true);
  std::size_t len = public_.size();
  if (!key_ || EVP_PKEY_get_raw_public_key(key_.get(), public_.data(), &len) != 1 || len != public_.size()) {
    fatal("X25519 key import failed");
  }
}

CoreResult<X25519Key> X25519PrivateKey::dh(const X25519PeerKey& peer) {
  // Set up at the first DH; a later one only replaces the peer.
  if (!derive_) {
    derive_.reset(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
    if (!derive_ || EVP_PKEY_derive_init(derive_.get()) != 1) {
      derive_.reset();
      ERR_clear_error();
      return errors::OL_0005;
    }
  }
  if (EVP_PKEY_derive_set_peer_ex(derive_.get(), peer.key_.get(), 0) != 1) {
    ERR_clear_error();
    return errors::OL_0005;
  }
  X25519Key shared;
  std::size_t len = shared.size();
  // OpenSSL itself refuses an all-zero result (a low-order peer key); that
  // refusal means the same as the explicit check below.
  if (EVP_PKEY_derive(derive_.get(), shared.data(), &len) != 1) {
    ERR_clear_error();
    return errors::OL_0027;
  }
  if (len != shared.size()) return errors::OL_0005;
  static constexpr std::array<std::uint8_t, 32> kZero{};
  // Constant time: every byte is examined whatever the value.
  if (CRYPTO_memcmp(shared.data(), kZero.data(), kZero.size()) == 0) return errors::OL_0027;
  return shared;
}

CoreResult<X25519Key> X25519PrivateKey::dh(std::span<const std::uint8_t, 32> peer_public) {
  auto peer = X25519PeerKey::import(peer_public);
  if (!peer) return peer.error();
  return dh(*peer);
}

SymmetricState noise_initialize_symmetric(std::string_view protocol_name) {
  SymmetricState st;
  const auto name = as_bytes(protocol_name);
  if (name.size() <= st.h.size()) {
    std::copy(name.begin(), name.end(), st.h.begin());  // the rest stays zero
  } else {
    st.h = sha256_concat(name, {});
  }
  std::copy(st.h.begin(), st.h.end(), st.ck.bytes.begin());
  st.n = 0;
  st.k.reset();
  return st;
}

void noise_mix_hash(SymmetricState& st, std::span<const std::uint8_t> data) { st.h = sha256_concat(st.h, data); }

void noise_mix_key(SymmetricState& st, std::span<const std::uint8_t, 32> ikm) {
  // Two 32-byte outputs; the buffer wipes itself when it goes.
  const SecretBytes out = hkdf_sha256(ikm, std::span<const std::uint8_t, 32>(st.ck.bytes), {}, 64);
  st.ck.wipe();
  std::copy_n(out.begin(), 32, st.ck.bytes.begin());
  if (st.k) {
    st.k->wipe();
  } else {
    st.k.emplace();
  }
  std::copy_n(out.begin() + 32, 32, st.k->bytes.begin());
  st.n = 0;
}

CoreResult<std::vector<std::uint8_t>> noise_encrypt_and_hash(SymmetricState& st,
                                                             std::span<const std::uint8_t> plaintext) {
  // Unlike the framework, no key means no output rather than plaintext.
  if (!st.k) return errors::OL_0005;
  std::vector<std::uint8_t> out(plaintext.size() + 16);
  const auto nonce = noise_nonce(st.n);
  if (!aes_gcm_seal(st.k->span(), nonce, st.h, plaintext, out)) return errors::OL_0005;
  ++st.n;  // no overflow check: each key is used at most once per exchange
  noise_mix_hash(st, out);
  return out;
}

CoreResult<SecretBytes> noise_decrypt_and_hash(SymmetricState& st, std::span<const std::uint8_t> ciphertext) {
  if (!st.k) return errors::OL_0005;
  if (ciphertext.size() < 16) return errors::OL_0003;  // no room for a tag: it cannot verify
  SecretBytes plaintext(ciphertext.size() - 16);
  const auto nonce = noise_nonce(st.n);
  auto r = aes_gcm_open(st.k->span(), nonce, st.h, ciphertext, plaintext);
  if (!r) return r.error() == errors::OL_0003 ? errors::OL_0003 : errors::OL_0005;
  ++st.n;
  noise_mix_hash(st, ciphertext);
  return plaintext;
}

CoreResult<X25519Key> noise_dh(std::span<const std::uint8_t, 32> private_key,
                               std::span<const std::uint8_t, 32> peer_public) {
  return X25519PrivateKey(private_key).dh(peer_public);
}

X25519Public x25519_public_key(std::span<const std::uint8_t, 32> private_key) {
  return X25519PrivateKey(private_key).public_key();
}

std::array<std::uint8_t, 12> noise_nonce(std::uint64_t n) {
  std::array<std::uint8_t, 12> nonce{};
  for (int i = 0; i < 8; ++i) nonce[4 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (56 - 8 * i));
  return nonce;
}

}  // namespace ostrelan
