// The vault methods a gate call may name. The proxy itself only calls
// "search.query" and "ext.match"; anything outside the list never leaves.
#pragma once

#include <array>
#include <string_view>

namespace ostrelan {

extern const std::array<std::string_view, 114> ALLOWED_METHODS;

// Exact byte comparison: no case folding, no trimming.
bool is_allowed_method(std::string_view method);

}  // namespace ostrelan
