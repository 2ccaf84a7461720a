// A leaf certificate with its chain and private key, ready for a TLS server:
// the objects are already parsed, so an SSL_CTX/SSL takes them as they are.
#pragma once

#include <memory>
#include <vector>

#include "ca/openssl_handles.h"

namespace ostrelan {

struct CertifiedKey {
  // [leaf, CA certificate]; the CA element is shared with the CaState. Their
  // DER is what i2d_X509 gives: the objects are the one record of the chain.
  std::vector<X509Ptr> chain;
  // The leaf's private key (ECDSA P-256).
  EvpPkeyPtr key;

  X509* leaf() const { return chain.front().get(); }
};

// Shared between the leaf cache and the connections presenting it: an evicted
// leaf lives on while a connection holds it.
using CertifiedKeyHandle = std::shared_ptr<const CertifiedKey>;

}  // namespace ostrelan
