// The CA's private key as ca-key.pem holds it: the first PEM block, strictly
// PKCS#8, of a key type the CA may sign with.
#pragma once

#include <cstdint>
#include <span>

#include "ca/openssl_handles.h"
#include "core/secure_memory.h"
#include "errors/result.h"

namespace ostrelan {

// Ed25519, ECDSA P-256 or P-384, or RSA. The label of the block is not
// examined; PKCS#1 and SEC1 bodies are refused (OL-5008 "parse ca key: ...").
ProxyResult<EvpPkeyPtr> parse_ca_key(const ZeroizingString& pem_text);

// An Ed25519 key in PKCS#8 version 2 (RFC 5958), which OpenSSL 3.0 cannot
// read: the seed, with the public key after it as [1] { BIT STRING }.
// Null for anything else.
EvpPkeyPtr ed25519_from_pkcs8_v2(std::span<const std::uint8_t> der);

}  // namespace ostrelan
