#include "ca/ca_key.h"

#include <openssl/core_names.h>
#include <openssl/err.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "ca/pem.h"

namespace ostrelan {
namespace {

// The key types a loaded CA may hold, in the order they are recognised.
std::optional<std::string> unsupported_key_reason(EVP_PKEY* key) {
  if (EVP_PKEY_is_a(key, "ED25519")) return std::nullopt;
  if (EVP_PKEY_is_a(key, "EC")) {
    char group[64] = {};
    std::size_t len = 0;
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) != 1) {
      return "EC key without a named curve";
    }
    const std::string_view name(group, len);
    if (name == "prime256v1" || name == "P-256" || name == "secp384r1" || name == "P-384") return std::nullopt;
    return "unsupported EC curve " + std::string(name);
  }
  if (EVP_PKEY_is_a(key, "RSA")) return std::nullopt;
  const char* type = EVP_PKEY_get0_type_name(key);
  return "unsupported key type " + std::string(type != nullptr ? type : "(unknown)");
}

// One DER element with tag `tag` at the front of `in`: its contents, with
// `in` moved past it.
std::optional<std::span<const std::uint8_t>> der_take(std::span<const std::uint8_t>& in, std::uint8_t tag) {
  if (in.size() < 2 || in[0] != tag) return std::nullopt;
  std::size_t len = in[1];
  std::size_t at = 2;
  if ((len & 0x80) != 0) {
    const std::size_t n = len & 0x7f;
    if (n == 0 || n > 2 || in.size() < 2 + n) return std::nullopt;
    len = 0;
    for (std::size_t i = 0; i < n; ++i) len = (len << 8) | in[2 + i];
    at += n;
  }
  if (in.size() - at < len) return std::nullopt;
  const auto value = in.subspan(at, len);
  in = in.subspan(at + len);
  return value;
}

}  // namespace

// The public key is not checked against the seed here: loading compares the
// key with the certificate's.
EvpPkeyPtr ed25519_from_pkcs8_v2(std::span<const std::uint8_t> der) {
  static constexpr std::uint8_t kVersion2[] = {0x01};
  static constexpr std::uint8_t kEd25519[] = {0x06, 0x03, 0x2b, 0x65, 0x70};
  auto outer = der_take(der, 0x30);
  if (!outer || !der.empty()) return nullptr;
  auto in = *outer;
  const auto version = der_take(in, 0x02);
  const auto algorithm = version ? der_take(in, 0x30) : std::nullopt;
  auto wrapped = algorithm ? der_take(in, 0x04) : std::nullopt;
  if (!wrapped || !std::ranges::equal(*version, kVersion2) || !std::ranges::equal(*algorithm, kEd25519)) {
    return nullptr;
  }
  if (!in.empty() && in[0] == 0xa0 && !der_take(in, 0xa0)) return nullptr;  // attributes are ignored
  auto public_key = der_take(in, 0xa1);
  if (!public_key || !in.empty()) return nullptr;
  const auto bits = der_take(*public_key, 0x03);
  if (!bits || !public_key->empty() || bits->empty() || (*bits)[0] != 0) return nullptr;
  const auto seed = der_take(*wrapped, 0x04);
  if (!seed || !wrapped->empty() || seed->size() != 32) return nullptr;
  return EvpPkeyPtr(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed->data(), seed->size()));
}

// OpenSSL's generic key reader would also take PKCS#1 and SEC1 bodies, so the
// block is read as PKCS#8 and nothing else.
ProxyResult<EvpPkeyPtr> parse_ca_key(const ZeroizingString& pem_text) {
  auto fail = [](std::string_view why) { return ProxyError{"OL-5008", "parse ca key: " + std::string(why)}; };
  PemReader reader(pem_text.view());
  auto block = reader.next();
  if (!block) return fail(block.error().message);
  if (!*block) return fail("no PEM section found");
  const SecretBytes& der = (*block)->contents;

  ERR_clear_error();
  const unsigned char* p = der.data();
  const Pkcs8Ptr p8(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
  if (!p8) {
    const std::string why = openssl_error_text();
    if (EvpPkeyPtr ed25519 = ed25519_from_pkcs8_v2(der)) return ed25519;
    return fail("not a PKCS#8 private key: " + why);
  }
  if (p != der.data() + der.size()) return fail("trailing data after the PKCS#8 private key");
  EvpPkeyPtr key(EVP_PKCS82PKEY(p8.get()));
  if (!key) return fail(openssl_error_text());
  if (auto reason = unsupported_key_reason(key.get())) return fail(*reason);
  return key;
}

}  // namespace ostrelan
