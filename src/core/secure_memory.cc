/*
 * Zeroes memory through OPENSSL_cleanse, skipping null pointers and empty ranges.
 */
#include "core/secure_memory.h"

#include <openssl/crypto.h>

namespace ostrelan {

void secure_wipe(void* p, std::size_t n) noexcept {
  if (p != nullptr && n != 0) OPENSSL_cleanse(p, n);
}

}  // namespace ostrelan
