// Owning handles for the OpenSSL objects the CA works with, and the text of
// OpenSSL's last failure.
#pragma once

#include <memory>
#include <string>

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "core/unique_handle.h"

namespace ostrelan {

using X509Ptr = std::unique_ptr<X509, FreeWith<X509_free>>;
using X509NamePtr = std::unique_ptr<X509_NAME, FreeWith<X509_NAME_free>>;
using Pkcs8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, FreeWith<PKCS8_PRIV_KEY_INFO_free>>;

// A new reference to the same certificate or key.
X509Ptr share_x509(X509* x);
EvpPkeyPtr share_pkey(EVP_PKEY* k);

// Drains this thread's OpenSSL error queue and describes its earliest entry,
// or `fallback` when the queue is empty.
std::string openssl_error_text(std::string_view fallback = "unknown error");

}  // namespace ostrelan
