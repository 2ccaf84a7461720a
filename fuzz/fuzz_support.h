// Small helpers shared by the fuzz targets: cutting one input into parts, and
// a check that aborts (so libFuzzer and the corpus replay both report it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace ostrelan::fuzz {

[[noreturn]] inline void check_failed(const char* what, const char* file, int line) {
  std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", what, file, line);
  std::abort();
}

#define FUZZ_CHECK(cond) ((cond) ? void(0) : ::ostrelan::fuzz::check_failed(#cond, __FILE__, __LINE__))

// Reads an input front to back.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : rest_(reinterpret_cast<const char*>(data), size) {}

  bool empty() const { return rest_.empty(); }
  std::size_t size() const { return rest_.size(); }

  // One byte, 0 once the input is used up.
  std::uint8_t byte() {
    if (rest_.empty()) return 0;
    const auto b = static_cast<std::uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return b;
  }

  // Up to `n` bytes.
  std::string_view take(std::size_t n) {
    const std::string_view out = rest_.substr(0, n);
    rest_.remove_prefix(out.size());
    return out;
  }

  // The bytes before the next `separator` (which is consumed), or all that is left.
  std::string_view part(std::string_view separator) {
    const std::size_t at = rest_.find(separator);
    if (at == std::string_view::npos) return take(rest_.size());
    const std::string_view out = rest_.substr(0, at);
    rest_.remove_prefix(at + separator.size());
    return out;
  }

  std::string_view rest() { return take(rest_.size()); }

 private:
  std::string_view rest_;
};

}  // namespace ostrelan::fuzz
