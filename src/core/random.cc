/*
 * Supplies random bytes from getrandom, or from a process-wide replacement that ScopedRandomSource
 * installs and restores under one mutex. fill_random reads whichever source is current and calls
 * it.
 */
#include "core/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/os_error.h"

namespace ostrelan {
namespace {

std::mutex g_source_mutex;
RandomSource g_source;  // empty: the operating system

RandomResult os_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // A short read advances done, and the loop then asks only for the bytes still missing.
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return RandomError{"getrandom: " + os_error_text(errno)};
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

void throw_exception_from_error(const RandomError& e, const boost::source_location&) {
  std::fprintf(stderr, "fatal: unchecked random source failure: %s\n", e.text.c_str());
  std::abort();
}

RandomResult fill_random(std::span<std::uint8_t> out) {
  RandomSource source;
  {
    std::lock_guard lock(g_source_mutex);
    // The source is copied so it runs with the mutex released; a source that itself calls
    // fill_random would otherwise deadlock.
    source = g_source;
  }
  return source ? source(out) : os_random(out);
}

ScopedRandomSource::ScopedRandomSource(RandomSource source) {
  std::lock_guard lock(g_source_mutex);
  previous_ = std::exchange(g_source, std::move(source));
}

ScopedRandomSource::~ScopedRandomSource() {
  std::lock_guard lock(g_source_mutex);
  g_source = std::move(previous_);
}

}  // namespace ostrelan
