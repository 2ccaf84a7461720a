// Reading a secret file, and loading the CA key from one, frees no block that
// still holds the file's text: the global operator delete is replaced for this
// binary and searches every block it frees while armed.
#include <malloc.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "ca/ca_state.h"
#include "ca/secret_file.h"
#include "core/secure_memory.h"
#include "support/temp_dir.h"

namespace {

std::string g_watched;  // set while disarmed
std::atomic<bool> g_armed{false};
std::atomic<int> g_found{0};

void scan_and_free(void* p) noexcept {
  if (p != nullptr && g_armed && !g_watched.empty()) {
    const auto* bytes = static_cast<const char*>(p);
    const std::size_t size = malloc_usable_size(p);
    if (std::search(bytes, bytes + size, g_watched.begin(), g_watched.end()) != bytes + size) ++g_found;
  }
  std::free(p);
}

void* allocate(std::size_t n) {
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n == 0 ? 1 : n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n == 0 ? 1 : n); }
void operator delete(void* p) noexcept { scan_and_free(p); }
void operator delete[](void* p) noexcept { scan_and_free(p); }
void operator delete(void* p, std::size_t) noexcept { scan_and_free(p); }
void operator delete[](void* p, std::size_t) noexcept { scan_and_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { scan_and_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { scan_and_free(p); }

namespace ostrelan {
namespace {

namespace fs = std::filesystem;

// Files larger than one read, so the buffer grows while it holds the text.
const std::string kPadding(3 * 8192 + 17, '#');

TEST(SecretFileWipe, ReadingFreesNoCopyWhenTheCallerWipesTheResult) {
  test::TempDir tmp;
  const std::string secret = "c0ffee-7a1e-secret-proxy-token-91f3";
  test::write_file(tmp / "proxy-auth", secret + kPadding);
  g_watched = secret;
  g_found = 0;
  g_armed = true;
  {
    auto read = read_secret_file(tmp / "proxy-auth");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->size(), secret.size() + kPadding.size());
    secure_wipe(read->data(), read->size());
  }
  g_armed = false;
  EXPECT_EQ(g_found.load(), 0);
}

TEST(SecretFileWipe, LoadingTheCaFreesNoCopyOfTheKeyText) {
  test::TempDir tmp;
  ASSERT_TRUE(load_or_create_ca(tmp.path()));
  // Text after the PEM block is never looked at, and makes the file span
  // several reads after the key's own.
  const std::string key_text = test::read_file(tmp / "ca-key.pem");
  test::write_file(tmp / "ca-key.pem", key_text + kPadding + "\n");
  const std::size_t body = key_text.find('\n') + 1;
  g_watched = key_text.substr(body, 24);  // a piece of the Base64 body
  g_found = 0;
  g_armed = true;
  {
    auto ca = load_or_create_ca(tmp.path());
    ASSERT_TRUE(ca) << ca.error().display();
  }
  g_armed = false;
  EXPECT_EQ(g_found.load(), 0);
}

}  // namespace
}  // namespace ostrelan
