// What one header field may hold on its way through the proxy.
#pragma once

#include <cstddef>
#include <string_view>

namespace ostrelan {

// Beast keeps a header name or value of at most this many bytes and throws
// past it, so longer ones are refused before they reach its fields.
inline constexpr std::size_t kMaxFieldBytes = 65533;

constexpr bool fits_in_fields(std::string_view name, std::string_view value) {
  return name.size() <= kMaxFieldBytes && value.size() <= kMaxFieldBytes;
}

}  // namespace ostrelan
