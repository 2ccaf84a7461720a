// Building and signing the X.509 v3 certificates of the local CA and its
// leaves. Every certificate gets the same serial-number rule and exactly the
// extensions its parameters ask for, nothing more.
#pragma once

#include <cstdint>
#include <ctime>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/system/result.hpp>

#include "ca/openssl_handles.h"

namespace ostrelan {

struct CertError {
  std::string message;  // OpenSSL's description of the failure
};
[[noreturn]] void throw_exception_from_error(const CertError& e, const boost::source_location& loc);

template <class T>
using CertResult = boost::system::result<T, CertError>;

// keyUsage bits, numbered as in the extension's BIT STRING.
enum KeyUsageBit : unsigned {
  kDigitalSignature = 1u << 0,
  kKeyCertSign = 1u << 5,
  kCrlSign = 1u << 6,
};

struct SubjectAltName {
  enum class Kind { Dns, Ip };
  Kind kind = Kind::Dns;
  std::string dns;               // Kind::Dns: ASCII only
  std::vector<std::uint8_t> ip;  // Kind::Ip: 4 or 16 bytes
};

struct CertParams {
  std::vector<std::pair<int, std::string>> subject;  // (NID, value) in order
  std::vector<SubjectAltName> alt_names;
  bool is_ca = false;      // basicConstraints cA with pathLen 0, and a subjectKeyIdentifier
  unsigned key_usage = 0;  // KeyUsageBit values; always critical
  bool server_auth = false;
  // keyIdentifier of a non-critical authorityKeyIdentifier; empty: none.
  std::vector<std::uint8_t> authority_key_id;
  std::time_t not_before = 0;
  std::time_t not_after = 0;
};

// Builds the certificate for `subject_key` and signs it with `signer`. The
// issuer name is `issuer_name`, or the certificate's own subject when null.
// Extensions, in this order, when asked for: subjectAltName, keyUsage
// (critical), extKeyUsage, subjectKeyIdentifier, basicConstraints (critical),
// authorityKeyIdentifier.
CertResult<X509Ptr> sign_certificate(const CertParams& params, EVP_PKEY* subject_key, const X509_NAME* issuer_name,
                                     EVP_PKEY* signer);

// First 20 bytes of SHA-256 of the raw public key (the BIT STRING contents of
// the SubjectPublicKeyInfo: the uncompressed point for EC), top bit cleared.
CertResult<std::vector<std::uint8_t>> serial_for_key(EVP_PKEY* key);

// The DER of a certificate.
CertResult<std::vector<std::uint8_t>> certificate_der(X509* cert);

}  // namespace ostrelan
