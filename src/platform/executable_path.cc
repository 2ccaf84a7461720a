/*
 * Finds the running executable's path: a sysctl query on FreeBSD, the /proc/self/exe link
 * elsewhere, with errno returned on failure.
 */
#include "platform/executable_path.h"

#include <cerrno>
#include <string>

#if defined(__FreeBSD__)
#include <sys/sysctl.h>
#include <sys/types.h>
#else
#include <unistd.h>
#endif

namespace ostrelan {

boost::system::result<std::filesystem::path, int> current_executable_path() {
#if defined(__FreeBSD__)
  int mib[4] = {CTL_KERN, KERN_PROC, KERN_PROC_PATHNAME, -1};
  std::size_t len = 0;
  // A first call with no buffer only learns the size needed, which may include a trailing null.
  if (::sysctl(mib, 4, nullptr, &len, nullptr, 0) != 0) return errno;
  std::string buf(len, '\0');
  if (::sysctl(mib, 4, buf.data(), &len, nullptr, 0) != 0) return errno;
  buf.resize(len);
  while (!buf.empty() && buf.back() == '\0') buf.pop_back();
  if (buf.empty()) return ENOENT;
  return std::filesystem::path(buf);
#else
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return errno;
    // readlink truncates without saying so, so a result that fills the buffer is doubled and
    // retried: 256, 512, 1024.
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      break;
    }
    buf.resize(buf.size() * 2);
  }
  if (buf.empty()) return ENOENT;
  return std::filesystem::path(buf);
#endif
}

}  // namespace ostrelan
