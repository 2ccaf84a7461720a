/*
 * Each share function takes an extra reference before wrapping the pointer, so every handle
 * releases only its own reference; error text is read from the calling thread's queue.
 */
#include "ca/openssl_handles.h"

#include <openssl/err.h>

namespace ostrelan {

X509Ptr share_x509(X509* x) {
  if (x != nullptr) X509_up_ref(x);
  return X509Ptr(x);
}

EvpPkeyPtr share_pkey(EVP_PKEY* k) {
  if (k != nullptr) EVP_PKEY_up_ref(k);
  return EvpPkeyPtr(k);
}

std::string openssl_error_text(std::string_view fallback) {
  // Only the earliest entry is described; clearing the queue discards the rest.
  const unsigned long first = ERR_get_error();
  ERR_clear_error();
  if (first == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(first, buf, sizeof buf);
  return buf;
}

}  // namespace ostrelan
