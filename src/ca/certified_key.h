// A leaf certificate with its chain and private key, ready for a TLS server:
// the objects are already parsed, so an SSL_CTX/SSL takes them as they are.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "ca/openssl_handles.h"

namespace ostrelan {

struct CertifiedKey {
  // [leaf, CA certificate]; the CA element is shared with the CaState.
  std::vector<X509Ptr> chain;
  // The same certificates in DER, in the same order.
  std::vector<std::vector<std::uint8_t>> chain_der;
  // The leaf's private key (ECDSA P-256).
  EvpPkeyPtr key;

  X509* leaf() const { return chain.front().get(); }
};

// Shared between the leaf cache and the connections presenting it: an evicted
// leaf lives on while a connection holds it.
using CertifiedKeyHandle = std::shared_ptr<const CertifiedKey>;

}  // namespace ostrelan
