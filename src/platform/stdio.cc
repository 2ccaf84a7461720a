/*
 * Writes whole strings to descriptors 1 and 2, looping over partial writes. On failure it reports
 * on stderr, then exits with status 1 through _Exit, which skips destructors and stdio flushing.
 */
#include "platform/stdio.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>

#include "platform/os_error.h"

namespace ostrelan {
namespace {

std::mutex g_stderr_mutex;  // notices from several threads never interleave

[[noreturn]] void fail_output(std::string_view stream, int err) {
  const std::string line =
      "ostrelan-proxy: failed writing to " + std::string(stream) + ": " + os_error_text(err) + "\n";
  // A failing stderr gets no report, since writing it would fail again.
  if (stream != "stderr") try_write_fd(2, line);
  std::_Exit(1);
}

}  // namespace

bool try_write_fd(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      // Interrupted writes are retried.
      if (errno == EINTR) continue;
      return false;
    }
    // A zero-byte write is turned into EIO, so callers still see an errno.
    if (n == 0) {
      errno = EIO;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void write_stdout(std::string_view text) {
  if (!try_write_fd(1, text)) fail_output("stdout", errno);
}

void write_stderr(std::string_view text) {
  std::lock_guard lock(g_stderr_mutex);
  if (!try_write_fd(2, text)) fail_output("stderr", errno);
}

}  // namespace ostrelan
