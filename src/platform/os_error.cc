/*
 * Formats operating-system errors, paths and permission bits as text for messages.
 */
#include "platform/os_error.h"

#include "platform/text.h"

#include <cstring>

namespace ostrelan {

std::string os_error_text(int err) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
  const char* text = ::strerror_r(err, buf, sizeof buf);
#else
  // The XSI form returns zero on success with buf filled; any other return falls back to a fixed
  // text.
  const char* text = ::strerror_r(err, buf, sizeof buf) == 0 ? buf : "Unknown error";
#endif
  return std::string(text) + " (os error " + std::to_string(err) + ")";
}

std::string path_text(const std::filesystem::path& p) { return lossy_utf8(p.native()); }

std::string mode_text(mode_t mode) {
  char buf[8];
  // For example, 0100640 prints as 640.
  std::snprintf(buf, sizeof buf, "%o", static_cast<unsigned>(mode & 0777));
  return buf;
}

}  // namespace ostrelan
