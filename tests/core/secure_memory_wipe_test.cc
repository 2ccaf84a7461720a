// The wiping containers leave no copy of a secret in any block they free:
// not when they are destroyed, not when they grow and move to a larger block.
// Each case is run a second time with the plain standard container in the
// same steps, which must leave the secret behind: proof that the scan sees a
// copy wherever there is one.
#include "core/secure_memory.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/freed_block_scan.h"

namespace ostrelan {
namespace {

// Unique to this test: no other text in the binary holds it. 32 bytes.
constexpr std::string_view kSecret = "c7a95e13f08b24d6e1f3a5c7092b4d6f";
static_assert(kSecret.size() == 32);

// Keeps the compiler from eliding a buffer that is only written and freed.
void keep(const void* p) { asm volatile("" : : "r"(p) : "memory"); }

std::span<const std::uint8_t, 32> secret_bytes() {
  return std::span<const std::uint8_t, 32>(reinterpret_cast<const std::uint8_t*>(kSecret.data()), 32);
}

// Fills a byte container one byte at a time, so it moves to larger blocks as it grows.
template <class Bytes>
void grow_byte_by_byte() {
  Bytes b;
  for (char c : kSecret) {
    b.push_back(static_cast<std::uint8_t>(c));
    keep(b.data());
  }
}

template <class Bytes>
void hold_and_drop() {
  auto b = std::make_unique<Bytes>(kSecret.begin(), kSecret.end());
  keep(b->data());
}

template <class Text>
void append_in_pieces() {
  Text t;
  t.reserve(4);
  for (std::size_t at = 0; at < kSecret.size(); at += 5) {
    t.append(kSecret.substr(at, 5));
    keep(t.data());
  }
}

template <class Array>
void array_on_the_heap() {
  auto a = std::make_unique<Array>();
  std::copy(secret_bytes().begin(), secret_bytes().end(), a->data());
  keep(a->data());
}

template <class Array>
void arrays_in_a_growing_vector() {
  std::vector<Array> v;
  for (int i = 0; i < 5; ++i) {
    v.emplace_back();
    std::copy(secret_bytes().begin(), secret_bytes().end(), v.back().data());
    keep(v.data());
  }
}

struct Holder {
  const char* name;
  std::function<void()> wiping;
  std::function<void()> plain;
};

using PlainBytes = std::vector<std::uint8_t>;
using PlainArray = std::array<std::uint8_t, 32>;

const Holder kHolders[] = {
    {"SecretBytes destroyed", hold_and_drop<SecretBytes>, hold_and_drop<PlainBytes>},
    {"SecretBytes grown", grow_byte_by_byte<SecretBytes>, grow_byte_by_byte<PlainBytes>},
    {"ZeroizingString destroyed", [] { ZeroizingString s(kSecret); keep(s.data()); },
     [] { std::string s(kSecret); keep(s.data()); }},
    {"ZeroizingString grown", append_in_pieces<ZeroizingString>, append_in_pieces<std::string>},
    {"ZeroizingString wiped and reused",
     [] {
       ZeroizingString s(kSecret);
       s.wipe();
       s.append("short");
       keep(s.data());
     },
     [] {
       std::string s(kSecret);
       s.clear();
       s.append("short");
       keep(s.data());
     }},
    {"SecretArray on the heap", array_on_the_heap<SecretArray<32>>, array_on_the_heap<PlainArray>},
    {"SecretArrays in a growing vector", arrays_in_a_growing_vector<SecretArray<32>>,
     arrays_in_a_growing_vector<PlainArray>},
};

TEST(SecureMemoryWipe, WipingContainersLeaveNoFreedCopy) {
  for (const auto& h : kHolders) {
    test::FreedBlockScan scan(kSecret);
    h.wiping();
    EXPECT_EQ(scan.found(), 0) << h.name;
  }
}

TEST(SecureMemoryWipe, PlainContainersInTheSameStepsLeaveOne) {
  for (const auto& h : kHolders) {
    test::FreedBlockScan scan(kSecret);
    h.plain();
    EXPECT_GT(scan.found(), 0) << h.name;
  }
}

}  // namespace
}  // namespace ostrelan
