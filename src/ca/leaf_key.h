// The private keys of minted leaves: ECDSA P-256.
#pragma once

#include "ca/openssl_handles.h"

namespace ostrelan {

// A new P-256 key, or null with OpenSSL's error queue set. Thread-safe.
EvpPkeyPtr generate_leaf_key();

}  // namespace ostrelan
