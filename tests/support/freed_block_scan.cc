#include "support/freed_block_scan.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>

namespace ostrelan::test {
namespace {

std::atomic<bool> g_armed{false};
std::atomic<int> g_found{0};
std::string_view g_secret;
std::size_t g_window = 8;

void scan_and_free(void* p) noexcept {
  if (p != nullptr && g_armed) {
    const auto* bytes = static_cast<const char*>(p);
    const std::size_t size = malloc_usable_size(p);
    for (std::size_t at = 0; at + g_window <= g_secret.size(); ++at) {
      const char* piece = g_secret.data() + at;
      if (std::search(bytes, bytes + size, piece, piece + g_window) != bytes + size) {
        ++g_found;
        break;
      }
    }
  }
  std::free(p);
}

void* allocate(std::size_t n) {
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

}  // namespace

FreedBlockScan::FreedBlockScan(std::string_view secret, std::size_t window) {
  g_secret = secret;
  g_window = std::min(window, secret.size());
  g_found = 0;
  g_armed = true;
}

FreedBlockScan::~FreedBlockScan() { g_armed = false; }

int FreedBlockScan::found() const { return g_found.load(); }

}  // namespace ostrelan::test

void* operator new(std::size_t n) { return ostrelan::test::allocate(n); }
void* operator new[](std::size_t n) { return ostrelan::test::allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n == 0 ? 1 : n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n == 0 ? 1 : n); }
void operator delete(void* p) noexcept { ostrelan::test::scan_and_free(p); }
void operator delete[](void* p) noexcept { ostrelan::test::scan_and_free(p); }
void operator delete(void* p, std::size_t) noexcept { ostrelan::test::scan_and_free(p); }
void operator delete[](void* p, std::size_t) noexcept { ostrelan::test::scan_and_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { ostrelan::test::scan_and_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { ostrelan::test::scan_and_free(p); }
