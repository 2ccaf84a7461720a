// Owning handles for the OpenSSL objects the CA works with, and the text of
// OpenSSL's last failure.
#pragma once

#include <memory>
#include <string>

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace ostrelan {

template <auto FreeFn>
struct OsslDeleter {
  template <class T>
  void operator()(T* p) const noexcept {
    FreeFn(p);
  }
};

using X509Ptr = std::unique_ptr<X509, OsslDeleter<X509_free>>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, OsslDeleter<EVP_PKEY_free>>;
using X509NamePtr = std::unique_ptr<X509_NAME, OsslDeleter<X509_NAME_free>>;
using Pkcs8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, OsslDeleter<PKCS8_PRIV_KEY_INFO_free>>;

// A new reference to the same certificate or key.
X509Ptr share_x509(X509* x);
EvpPkeyPtr share_pkey(EVP_PKEY* k);

// Drains this thread's OpenSSL error queue and describes its earliest entry,
// or `fallback` when the queue is empty.
std::string openssl_error_text(std::string_view fallback = "unknown error");

}  // namespace ostrelan
