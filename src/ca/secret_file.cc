#include "ca/secret_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/secure_memory.h"
#include "platform/os_error.h"
#include "platform/unique_fd.h"

namespace ostrelan {
namespace {

ProxyError os_failure(std::string_view code, std::string_view verb, const std::filesystem::path& path, int err) {
  return ProxyError{code, std::string(verb) + " " + path_text(path) + ": " + os_error_text(err)};
}

}  // namespace

ProxyResult<std::vector<std::uint8_t>> read_secret_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return os_failure("OL-5008", "open", path, errno);

  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return os_failure("OL-5009", "stat", path, errno);
  if ((st.st_mode & 0077) != 0) {
    const std::string p = path_text(path);
    return ProxyError{"OL-5009", p + " is group/other-accessible (mode " + mode_text(st.st_mode) +
                                     "); it holds secret key material. Fix: chmod 600 " + p};
  }

  // Read straight into a wiping buffer: neither a stack buffer nor a block
  // freed by growth keeps a copy of the file's secret.
  SecretBytes data;
  constexpr std::size_t kChunk = 8192;
  for (;;) {
    const std::size_t filled = data.size();
    data.resize(filled + kChunk);
    const ssize_t n = ::read(fd.get(), data.data() + filled, kChunk);
    data.resize(filled + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_failure("OL-5008", "read", path, errno);
    }
    if (n == 0) break;
  }
  return std::vector<std::uint8_t>(data.begin(), data.end());
}

ProxyResult<void> write_secret_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return os_failure("OL-5007", "open", path, errno);

  // The open keeps an existing file's bits and a new file's umask: set them
  // first, on the descriptor, so nothing can swap the path in between.
  while (::fchmod(fd.get(), 0600) != 0) {
    if (errno != EINTR) return os_failure("OL-5007", "chmod", path, errno);
  }

  while (!bytes.empty()) {
    const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_failure("OL-5007", "write", path, errno);
    }
    if (n == 0) {
      return ProxyError{"OL-5007", "write " + path_text(path) + ": failed to write whole buffer"};
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace ostrelan
