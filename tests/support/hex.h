// Hex text <-> bytes for known-answer test data.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ostrelan::test {

// Each pair of characters becomes one byte, high digit first, and either case is accepted: "a5"
// and "A5" both give 0xa5. A character outside 0-9, a-f and A-F, or an odd length, throws
// invalid_argument. Empty text gives an empty vector.
inline std::vector<std::uint8_t> from_hex(std::string_view hex) {
  auto nibble = [](char c) -> std::uint8_t {
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
    throw std::invalid_argument("bad hex digit in test data");
  };
  if (hex.size() % 2 != 0) throw std::invalid_argument("odd-length hex in test data");
  std::vector<std::uint8_t> out(hex.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::uint8_t>((nibble(hex[2 * i]) << 4) | nibble(hex[2 * i + 1]));
  }
  return out;
}

// Decodes through from_hex, then requires exactly N bytes. Text that is one byte short or long
// throws instead of being truncated or zero-padded.
template <std::size_t N>
std::array<std::uint8_t, N> from_hex_array(std::string_view hex) {
  const auto v = from_hex(hex);
  if (v.size() != N) throw std::invalid_argument("hex test data of the wrong length");
  std::array<std::uint8_t, N> out{};
  std::copy(v.begin(), v.end(), out.begin());
  return out;
}

// Emits lowercase digits only, two per byte, so from_hex(to_hex(b)) gives back b.
inline std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xf];
  }
  return out;
}

}  // namespace ostrelan::test
