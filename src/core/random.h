// The operating system's random source (getrandom), behind one interface so
// tests can make it fail or hand out fixed bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include <boost/system/result.hpp>

namespace ostrelan {

struct RandomError {
  std::string text;  // the source's own description, e.g. "getrandom: ... (os error 38)"
};
[[noreturn]] void throw_exception_from_error(const RandomError& e, const boost::source_location& loc);

using RandomResult = boost::system::result<void, RandomError>;

// Fills `out` completely; interrupted calls and short reads are retried.
RandomResult fill_random(std::span<std::uint8_t> out);

// Test hook: replaces the source for the whole process while alive.
using RandomSource = std::function<RandomResult(std::span<std::uint8_t>)>;
class ScopedRandomSource {
 public:
  explicit ScopedRandomSource(RandomSource source);
  ~ScopedRandomSource();
  ScopedRandomSource(const ScopedRandomSource&) = delete;
  ScopedRandomSource& operator=(const ScopedRandomSource&) = delete;

 private:
  RandomSource previous_;
};

}  // namespace ostrelan
