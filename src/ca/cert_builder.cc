/*
 * Builds and signs X.509 v3 certificates with OpenSSL. sign_certificate creates the certificate
 * and sets the public key first. It derives the serial from that key with serial_of, fills in the
 * names and validity, adds each requested extension through a helper that builds an ASN.1 object,
 * encodes it with add_extension and frees its own copy, then signs with the digest chosen by
 * digest_for. Every failure becomes a CertError carrying the earliest queued OpenSSL error.
 * serial_for_key applies the same serial rule to a bare key, and certificate_der encodes a
 * finished certificate.
 */
#include "ca/cert_builder.h"

#include <openssl/core_names.h>
#include <openssl/err.h>

#include <array>
#include <cstdio>
#include <cstdlib>

namespace ostrelan {
namespace {

using X509PubkeyPtr = std::unique_ptr<X509_PUBKEY, FreeWith<X509_PUBKEY_free>>;
using GeneralNamesPtr = std::unique_ptr<GENERAL_NAMES, FreeWith<GENERAL_NAMES_free>>;
using GeneralNamePtr = std::unique_ptr<GENERAL_NAME, FreeWith<GENERAL_NAME_free>>;
using Asn1StringPtr = std::unique_ptr<ASN1_STRING, FreeWith<ASN1_STRING_free>>;
using BitStringPtr = std::unique_ptr<ASN1_BIT_STRING, FreeWith<ASN1_BIT_STRING_free>>;
using EkuPtr = std::unique_ptr<EXTENDED_KEY_USAGE, FreeWith<EXTENDED_KEY_USAGE_free>>;
using BasicConstraintsPtr = std::unique_ptr<BASIC_CONSTRAINTS, FreeWith<BASIC_CONSTRAINTS_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, FreeWith<BN_free>>;
using Asn1IntegerPtr = std::unique_ptr<ASN1_INTEGER, FreeWith<ASN1_INTEGER_free>>;
using AuthorityKeyIdPtr = std::unique_ptr<AUTHORITY_KEYID, FreeWith<AUTHORITY_KEYID_free>>;

// Prefixes the step name to the earliest queued OpenSSL error and empties the queue, so a later
// failure does not report a stale entry; with an empty queue the text is "unknown error".
CertError failure(std::string_view what) { return CertError{std::string(what) + ": " + openssl_error_text()}; }

using Sha256 = std::array<std::uint8_t, 32>;

// Succeeds only when EVP_Digest reports success and wrote exactly 32 bytes.
bool sha256(std::span<const std::uint8_t> data, Sha256& out) {
  unsigned int len = 0;
  return EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) == 1 && len == out.size();
}

// Encodes the key as a new SubjectPublicKeyInfo owned by the returned handle; serial_for_key needs
// this because it has no certificate to read the encoding from.
CertResult<X509PubkeyPtr> spki_of(EVP_PKEY* key) {
  X509_PUBKEY* raw = nullptr;
  if (X509_PUBKEY_set(&raw, key) != 1) return failure("encode public key");
  return X509PubkeyPtr(raw);
}

// The digest that goes with the signer's key: ECDSA takes the hash that
// matches its curve, Ed25519 takes none, RSA signs with SHA-256.
const EVP_MD* digest_for(EVP_PKEY* signer) {
  // EdDSA hashes the message itself, so X509_sign must receive a null digest for these keys.
  if (EVP_PKEY_is_a(signer, "ED25519") || EVP_PKEY_is_a(signer, "ED448")) return nullptr;
  if (EVP_PKEY_is_a(signer, "EC")) {
    // A failed group query, or a name that does not fit the 64-byte buffer, falls through to
    // SHA-256.
    char group[64] = {};
    std::size_t len = 0;
    if (EVP_PKEY_get_utf8_string_param(signer, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) == 1) {
      const std::string_view name(group, len);
      if (name == "secp384r1" || name == "P-384") return EVP_sha384();
      if (name == "secp521r1" || name == "P-521") return EVP_sha512();
    }
  }
  return EVP_sha256();
}

// Hashes only the BIT STRING contents of the SubjectPublicKeyInfo, not its algorithm identifier,
// and keeps 20 bytes, the longest serial X.509 allows; one key therefore always gets one serial.
CertResult<std::vector<std::uint8_t>> serial_of(const X509_PUBKEY* spki) {
  const unsigned char* raw = nullptr;
  int raw_len = 0;
  if (spki == nullptr || X509_PUBKEY_get0_param(nullptr, &raw, &raw_len, nullptr, spki) != 1) {
    return failure("public key");
  }
  Sha256 digest{};
  if (!sha256({raw, static_cast<std::size_t>(raw_len)}, digest)) return failure("serial digest");
  std::vector<std::uint8_t> serial(digest.begin(), digest.begin() + 20);
  // Clearing the top bit keeps the INTEGER positive, so it encodes in at most 20 octets without a
  // leading zero; e.g. a first byte 0xd3 becomes 0x53.
  serial[0] &= 0x7f;
  return serial;
}

// X509_add1_ext_i2d encodes `value` into the certificate and leaves ownership with the caller,
// which is why every helper frees its object through its own handle; X509V3_ADD_DEFAULT fails if
// the extension is already present.
CertResult<void> add_extension(X509* cert, int nid, void* value, bool critical, std::string_view what) {
  if (X509_add1_ext_i2d(cert, nid, value, critical ? 1 : 0, X509V3_ADD_DEFAULT) != 1) return failure(what);
  return {};
}

// Each name becomes a GENERAL_NAME: a dNSName holds the text as an IA5String, an iPAddress holds
// the 4 or 16 raw bytes as an OCTET STRING.
CertResult<void> add_alt_names(X509* cert, const std::vector<SubjectAltName>& names) {
  GeneralNamesPtr list(sk_GENERAL_NAME_new_null());
  if (!list) return failure("subjectAltName");
  for (const auto& n : names) {
    GeneralNamePtr gn(GENERAL_NAME_new());
    Asn1StringPtr value(n.kind == SubjectAltName::Kind::Dns ? ASN1_IA5STRING_new() : ASN1_OCTET_STRING_new());
    if (!gn || !value) return failure("subjectAltName");
    const bool set = n.kind == SubjectAltName::Kind::Dns
                         ? ASN1_STRING_set(value.get(), n.dns.data(), static_cast<int>(n.dns.size())) == 1
                         : ASN1_STRING_set(value.get(), n.ip.data(), static_cast<int>(n.ip.size())) == 1;
    if (!set) return failure("subjectAltName");
    // set0 hands `value` to `gn`, so it is released at once; `gn` is released only after the push
    // succeeds, so a failed push still frees it through its handle.
    GENERAL_NAME_set0_value(gn.get(), n.kind == SubjectAltName::Kind::Dns ? GEN_DNS : GEN_IPADD, value.release());
    if (sk_GENERAL_NAME_push(list.get(), gn.get()) == 0) return failure("subjectAltName");
    gn.release();
  }
  // Encoded while the list is still owned here; GENERAL_NAMES_free then frees the list together
  // with every name in it.
  return add_extension(cert, NID_subject_alt_name, list.get(), false, "subjectAltName");
}

// Bit n of `bits` becomes bit n of the BIT STRING for n from 0 to 8, and higher bits are ignored;
// e.g. kKeyCertSign | kCrlSign = 0x60 sets bits 5 and 6.
CertResult<void> add_key_usage(X509* cert, unsigned bits) {
  BitStringPtr ku(ASN1_BIT_STRING_new());
  if (!ku) return failure("keyUsage");
  for (int bit = 0; bit < 9; ++bit) {
    if ((bits & (1u << bit)) != 0 && ASN1_BIT_STRING_set_bit(ku.get(), bit, 1) != 1) return failure("keyUsage");
  }
  return add_extension(cert, NID_key_usage, ku.get(), true, "keyUsage");
}

CertResult<void> add_server_auth(X509* cert) {
  EkuPtr eku(sk_ASN1_OBJECT_new_null());
  // OBJ_nid2obj hands out a static object; freeing the stack leaves it alone.
  if (!eku || sk_ASN1_OBJECT_push(eku.get(), OBJ_nid2obj(NID_server_auth)) == 0) return failure("extKeyUsage");
  return add_extension(cert, NID_ext_key_usage, eku.get(), false, "extKeyUsage");
}

// The first 20 bytes of SHA-256 over the DER SubjectPublicKeyInfo.
CertResult<void> add_subject_key_id(X509* cert) {
  unsigned char* der = nullptr;
  // Reads the key back from the certificate, so the identifier matches the encoding that gets
  // signed.
  const int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
  if (len <= 0) return failure("subjectKeyIdentifier");
  Sha256 digest{};
  const bool ok = sha256({der, static_cast<std::size_t>(len)}, digest);
  OPENSSL_free(der);
  if (!ok) return failure("subjectKeyIdentifier");
  Asn1StringPtr ski(ASN1_OCTET_STRING_new());
  // Keeps 20 of the 32 digest bytes, the same truncation the serial rule uses.
  if (!ski || ASN1_OCTET_STRING_set(ski.get(), digest.data(), 20) != 1) return failure("subjectKeyIdentifier");
  return add_extension(cert, NID_subject_key_identifier, ski.get(), false, "subjectKeyIdentifier");
}

// cA true with pathLenConstraint 0: the certificate may sign end-entity certificates but no
// further CA. Once assigned, pathlen belongs to `bc`, so the handle frees both on every return.
CertResult<void> add_ca_constraints(X509* cert) {
  BasicConstraintsPtr bc(BASIC_CONSTRAINTS_new());
  if (!bc) return failure("basicConstraints");
  // OpenSSL reads any non-zero value as TRUE; 0xff is how a DER BOOLEAN TRUE is encoded.
  bc->ca = 0xff;
  bc->pathlen = ASN1_INTEGER_new();
  if (bc->pathlen == nullptr || ASN1_INTEGER_set(bc->pathlen, 0) != 1) return failure("basicConstraints");
  return add_extension(cert, NID_basic_constraints, bc.get(), true, "basicConstraints");
}

// Only the keyIdentifier: issuer name and serial would tie leaves to one
// particular certificate of the CA key.
CertResult<void> add_authority_key_id(X509* cert, std::span<const std::uint8_t> key_id) {
  // The structure owns `keyid` once it is assigned, so every exit path frees both.
  AuthorityKeyIdPtr akid(AUTHORITY_KEYID_new());
  if (!akid) return failure("authorityKeyIdentifier");
  akid->keyid = ASN1_OCTET_STRING_new();
  if (akid->keyid == nullptr ||
      ASN1_OCTET_STRING_set(akid->keyid, key_id.data(), static_cast<int>(key_id.size())) != 1) {
    return failure("authorityKeyIdentifier");
  }
  return add_extension(cert, NID_authority_key_identifier, akid.get(), false, "authorityKeyIdentifier");
}

}  // namespace

// boost::system::result calls this when value() is taken from a result holding a CertError; the
// message is printed and the process aborts instead of throwing.
void throw_exception_from_error(const CertError& e, const boost::source_location&) {
  std::fprintf(stderr, "fatal: unchecked certificate error: %s\n", e.message.c_str());
  std::abort();
}

// The same serial rule as sign_certificate, so a bare key and a certificate built for it get the
// same serial.
CertResult<std::vector<std::uint8_t>> serial_for_key(EVP_PKEY* key) {
  auto spki = spki_of(key);
  if (!spki) return spki.error();
  return serial_of(spki->get());
}

// Two passes: the first call with no output buffer only measures, and the second writes into the
// exactly sized vector and must report the same length.
CertResult<std::vector<std::uint8_t>> certificate_der(X509* cert) {
  const int len = i2d_X509(cert, nullptr);
  if (len <= 0) return failure("encode certificate");
  std::vector<std::uint8_t> der(static_cast<std::size_t>(len));
  unsigned char* out = der.data();
  // i2d_X509 advances the pointer it is given, which is why it receives a copy of the data
  // pointer.
  if (i2d_X509(cert, &out) != len) return failure("encode certificate");
  return der;
}

CertResult<X509Ptr> sign_certificate(const CertParams& params, EVP_PKEY* subject_key, const X509_NAME* issuer_name,
                                     EVP_PKEY* signer) {
  // Starts from an empty queue so that any failure reports an error raised by this call.
  ERR_clear_error();
  X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) return failure("new certificate");

  // The public key first: the serial number is taken from its encoding in
  // the certificate, which is built only once.
  if (X509_set_pubkey(cert.get(), subject_key) != 1) return failure("public key");
  auto serial_bytes = serial_of(X509_get_X509_PUBKEY(cert.get()));
  if (!serial_bytes) return serial_bytes.error();
  // BN_bin2bn drops leading zero bytes, so the encoded INTEGER may be shorter than 20 bytes.
  BignumPtr serial_bn(BN_bin2bn(serial_bytes->data(), static_cast<int>(serial_bytes->size()), nullptr));
  Asn1IntegerPtr serial(serial_bn ? BN_to_ASN1_INTEGER(serial_bn.get(), nullptr) : nullptr);
  if (!serial || X509_set_serialNumber(cert.get(), serial.get()) != 1) return failure("serial number");

  X509NamePtr subject(X509_NAME_new());
  if (!subject) return failure("subject name");
  for (const auto& [nid, value] : params.subject) {
    // A plain UTF8String, without the length bounds of OpenSSL's string
    // table: a host name may be longer than the 64 characters it allows.
    if (X509_NAME_add_entry_by_NID(subject.get(), nid, V_ASN1_UTF8STRING,
                                   reinterpret_cast<const unsigned char*>(value.data()), static_cast<int>(value.size()),
                                   -1, 0) != 1) {
      return failure("subject name");
    }
  }
  // A null issuer name makes the certificate self-issued, with the issuer equal to its own
  // subject.
  if (X509_set_subject_name(cert.get(), subject.get()) != 1 ||
      X509_set_issuer_name(cert.get(), issuer_name != nullptr ? issuer_name : subject.get()) != 1) {
    return failure("names");
  }

  // not_before and not_after are time_t seconds since the epoch, taken from the parameters as they
  // are.
  if (ASN1_TIME_set(X509_getm_notBefore(cert.get()), params.not_before) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(cert.get()), params.not_after) == nullptr) {
    return failure("validity");
  }

  // Each extension is skipped when its parameter is empty, zero or false, so the certificate
  // carries only what was asked for.
  if (!params.alt_names.empty()) {
    if (auto r = add_alt_names(cert.get(), params.alt_names); !r) return r.error();
  }
  if (params.key_usage != 0) {
    if (auto r = add_key_usage(cert.get(), params.key_usage); !r) return r.error();
  }
  if (params.server_auth) {
    if (auto r = add_server_auth(cert.get()); !r) return r.error();
  }
  // The subjectKeyIdentifier is computed from the public key already set above, so it must come
  // after X509_set_pubkey.
  if (params.is_ca) {
    if (auto r = add_subject_key_id(cert.get()); !r) return r.error();
    if (auto r = add_ca_constraints(cert.get()); !r) return r.error();
  }
  if (!params.authority_key_id.empty()) {
    if (auto r = add_authority_key_id(cert.get(), params.authority_key_id); !r) return r.error();
  }

  // X509_sign fills in the signature algorithm and returns the signature length, so any value that
  // is not positive means failure.
  if (X509_sign(cert.get(), signer, digest_for(signer)) <= 0) return failure("sign");
  return cert;
}

}  // namespace ostrelan
