// HKDF leaves no copy of its secret inputs in memory that OpenSSL frees. The
// Noise chaining key goes in as the salt, so a copy freed unwiped would
// outlive the key's own wipe. OpenSSL's allocator is replaced for this whole
// binary before its first allocation, and every freed block is searched.
#include <malloc.h>
#include <openssl/crypto.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/primitives.h"
#include "support/hex.h"

namespace ostrelan {
namespace {

using test::from_hex_array;

// The byte strings to look for, and how often one was found in a freed block.
std::vector<std::array<std::uint8_t, 32>> g_watched;
std::atomic<bool> g_armed{false};
std::atomic<int> g_found{0};

void* hooked_malloc(std::size_t n, const char*, int) { return std::malloc(n); }
void* hooked_realloc(void* p, std::size_t n, const char*, int) {
  // A moved block leaves its old copy behind just like a freed one.
  if (p != nullptr && g_armed) {
    const std::size_t size = malloc_usable_size(p);
    void* moved = std::malloc(n);
    if (moved == nullptr) return nullptr;
    std::memcpy(moved, p, std::min(size, n));
    const auto* bytes = static_cast<const std::uint8_t*>(p);
    for (const auto& w : g_watched) {
      if (std::search(bytes, bytes + size, w.begin(), w.end()) != bytes + size) ++g_found;
    }
    std::free(p);
    return moved;
  }
  return std::realloc(p, n);
}
void hooked_free(void* p, const char*, int) {
  if (p != nullptr && g_armed) {
    const std::size_t size = malloc_usable_size(p);
    const auto* bytes = static_cast<const std::uint8_t*>(p);
    for (const auto& w : g_watched) {
      if (std::search(bytes, bytes + size, w.begin(), w.end()) != bytes + size) ++g_found;
    }
  }
  std::free(p);
}

// Runs before main, and so before OpenSSL allocates anything.
const bool g_hooked = CRYPTO_set_mem_functions(hooked_malloc, hooked_realloc, hooked_free) == 1;

TEST(HkdfWipe, NoFreedBlockHoldsTheSaltOrTheInputKeyMaterial) {
  ASSERT_TRUE(g_hooked) << "OpenSSL allocated before the hooks were set";
  const auto salt = from_hex_array<32>("a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90");
  const auto ikm = from_hex_array<32>("0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0");
  // Warm up first: fetching the algorithms allocates and frees on its own.
  (void)hkdf_sha256(ikm, std::span<const std::uint8_t, 32>(salt), {}, 64);

  g_watched = {salt, ikm};
  g_armed = true;
  for (int i = 0; i < 3; ++i) (void)hkdf_sha256(ikm, std::span<const std::uint8_t, 32>(salt), {}, 64);
  g_armed = false;
  EXPECT_EQ(g_found.load(), 0);
}

}  // namespace
}  // namespace ostrelan
