/*
 * Returns a fixed message when OpenSSL refuses a name; the server name is set first, and
 * SSL_set1_host is not called if that fails.
 */
#include "tls/peer_name.h"

#include <openssl/x509_vfy.h>

namespace ostrelan {

std::optional<std::string_view> require_peer_name(SSL* ssl, const std::string& host, bool literal) {
  if (literal) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) != 1)
      return "invalid IP address for verification";
  } else if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1 || SSL_set1_host(ssl, host.c_str()) != 1) {
    return "invalid server name";
  }
  return std::nullopt;
}

}  // namespace ostrelan
