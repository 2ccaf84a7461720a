// OpenSSL 3.0 gives a key made by a provider no public-key encoder of its
// own: every X509_set_pubkey builds an encoder chain and then a decoder chain
// for it (about 0.2 ms each time, most of a leaf's cost). A key held in the
// built-in EC method encodes its point directly, so leaf keys are made that
// way; the EC_KEY calls are deprecated in 3.0 but are the only route to it.
// The curve is built once: constructing P-256 costs more than a key does.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "ca/leaf_key.h"

#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <memory>

namespace ostrelan {
namespace {

using EcGroupPtr = std::unique_ptr<EC_GROUP, FreeWith<EC_GROUP_free>>;
using EcKeyPtr = std::unique_ptr<EC_KEY, FreeWith<EC_KEY_free>>;

// Only read after it is built; EC_KEY_set_group takes a copy of it.
const EC_GROUP* p256() {
  static const EcGroupPtr group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  return group.get();
}

}  // namespace

EvpPkeyPtr generate_leaf_key() {
  const EC_GROUP* group = p256();
  if (group == nullptr) return nullptr;
  EcKeyPtr ec(EC_KEY_new());
  // A named curve and uncompressed points: the encoding every verifier takes.
  if (!ec || EC_KEY_set_group(ec.get(), group) != 1 || EC_KEY_generate_key(ec.get()) != 1) return nullptr;
  EvpPkeyPtr key(EVP_PKEY_new());
  if (!key || EVP_PKEY_assign_EC_KEY(key.get(), ec.get()) != 1) return nullptr;
  ec.release();  // owned by the key now; it wipes the scalar when freed
  return key;
}

}  // namespace ostrelan
