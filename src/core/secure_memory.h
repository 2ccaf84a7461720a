// Containers for secrets: their memory is overwritten with zeros before it is
// returned, with writes the optimiser may not remove.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ostrelan {

// OPENSSL_cleanse: the wipe the compiler cannot elide.
void secure_wipe(void* p, std::size_t n) noexcept;

// Wipes the whole allocation (the full capacity) when a buffer is released,
// so growth and destruction never leave a copy behind.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() noexcept = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept {
    secure_wipe(p, n * sizeof(T));
    ::operator delete(p);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};

// Secret bytes (keys, plaintexts) of any length.
using SecretBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view as_text(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// An owned text (or byte buffer) that holds a secret. Copies are explicit
// (`clone`), so a secret does not spread by accident.
class ZeroizingString {
 public:
  ZeroizingString() = default;
  explicit ZeroizingString(std::string_view text) : buf_(text.begin(), text.end()) {}
  explicit ZeroizingString(std::span<const std::uint8_t> bytes) : buf_(bytes.begin(), bytes.end()) {}
  ZeroizingString(ZeroizingString&&) noexcept = default;
  ZeroizingString& operator=(ZeroizingString&&) noexcept = default;
  ZeroizingString(const ZeroizingString&) = delete;
  ZeroizingString& operator=(const ZeroizingString&) = delete;
  ~ZeroizingString() { wipe(); }

  ZeroizingString clone() const { return ZeroizingString(view()); }

  std::string_view view() const { return {buf_.data(), buf_.size()}; }
  std::span<const std::uint8_t> bytes() const { return as_bytes(view()); }
  const char* data() const { return buf_.data(); }
  char* data() { return buf_.data(); }
  std::size_t size() const { return buf_.size(); }
  std::size_t capacity() const { return buf_.capacity(); }
  bool empty() const { return buf_.empty(); }

  void reserve(std::size_t n) { buf_.reserve(n); }
  void resize(std::size_t n) { buf_.resize(n); }
  void append(std::string_view s) { buf_.insert(buf_.end(), s.begin(), s.end()); }
  void push_back(char c) { buf_.push_back(c); }

  // Zeros the contents and then the whole reserved capacity; keeps the buffer.
  void wipe() noexcept {
    if (buf_.capacity() != 0) secure_wipe(buf_.data(), buf_.capacity());
    buf_.clear();
  }

  friend bool operator==(const ZeroizingString& a, std::string_view b) { return a.view() == b; }

 private:
  std::vector<char, WipingAllocator<char>> buf_;
};

// A fixed-size secret (a key, an identifier) wiped on destruction.
template <std::size_t N>
struct SecretArray {
  std::array<std::uint8_t, N> bytes{};

  SecretArray() = default;
  explicit SecretArray(std::span<const std::uint8_t, N> b) { std::copy(b.begin(), b.end(), bytes.begin()); }
  SecretArray(const SecretArray&) = default;
  SecretArray& operator=(const SecretArray&) = default;
  ~SecretArray() { secure_wipe(bytes.data(), N); }

  std::uint8_t* data() { return bytes.data(); }
  const std::uint8_t* data() const { return bytes.data(); }
  static constexpr std::size_t size() { return N; }
  std::span<std::uint8_t, N> span() { return bytes; }
  std::span<const std::uint8_t, N> span() const { return bytes; }
  std::uint8_t& operator[](std::size_t i) { return bytes[i]; }
  const std::uint8_t& operator[](std::size_t i) const { return bytes[i]; }
  void wipe() noexcept { secure_wipe(bytes.data(), N); }
};

}  // namespace ostrelan
