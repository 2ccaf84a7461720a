#include "support/freed_block_scan.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace ostrelan::test {
namespace {

std::atomic<bool> g_armed{false};
std::atomic<int> g_found{0};
std::string_view g_secret;
std::size_t g_window = 8;

// Every new block is filled to its usable end before it is handed out, so a
// block reused from the heap carries none of its earlier owner's bytes: what
// the scan finds in it at its release was written while it was held. Without
// this, bytes of a block freed before the scan was armed (a test's own text)
// survive in the parts of a reused block its new owner never writes, and
// count as a copy nobody made. No byte of a watched secret is 0xa5 (they are
// text).
constexpr unsigned char kFill = 0xa5;

void* filled(void* p) noexcept {
  if (p != nullptr) std::memset(p, kFill, malloc_usable_size(p));
  return p;
}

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

void* allocate_nothrow(std::size_t n, std::size_t align = 0) noexcept {
  if (n == 0) n = 1;
  if (align <= __STDCPP_DEFAULT_NEW_ALIGNMENT__) return filled(std::malloc(n));
  // aligned_alloc wants a size that is a multiple of the alignment.
  return filled(std::aligned_alloc(align, (n + align - 1) / align * align));
}

void* allocate(std::size_t n, std::size_t align = 0) {
  if (void* p = allocate_nothrow(n, align)) return p;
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

namespace {
std::size_t alignment(std::align_val_t a) { return static_cast<std::size_t>(a); }
}  // namespace

void* operator new(std::size_t n) { return ostrelan::test::allocate(n); }
void* operator new[](std::size_t n) { return ostrelan::test::allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return ostrelan::test::allocate_nothrow(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return ostrelan::test::allocate_nothrow(n); }
void* operator new(std::size_t n, std::align_val_t a) { return ostrelan::test::allocate(n, alignment(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return ostrelan::test::allocate(n, alignment(a)); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return ostrelan::test::allocate_nothrow(n, alignment(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return ostrelan::test::allocate_nothrow(n, alignment(a));
}
void operator delete(void* p) noexcept { ostrelan::test::scan_and_free(p); }
void operator delete[](void* p) noexcept { ostrelan::test::scan_and_free(p); }
void operator delete(void* p, std::size_t) noexcept { ostrelan::test::scan_and_free(p); }
void operator delete[](void* p, std::size_t) noexcept { ostrelan::test::scan_and_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { ostrelan::test::scan_and_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { ostrelan::test::scan_and_free(p); }
void operator delete(void* p, std::align_val_t) noexcept { ostrelan::test::scan_and_free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { ostrelan::test::scan_and_free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { ostrelan::test::scan_and_free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { ostrelan::test::scan_and_free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { ostrelan::test::scan_and_free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  ostrelan::test::scan_and_free(p);
}
